#include "x/error.h"

namespace pivra {

const std::shared_ptr<const ErrorNode>& ErrorNode::Cause() const {
  static const std::shared_ptr<const ErrorNode> none;
  return none;
}

Error Error::New(std::string message) { return Error(std::make_shared<ErrorNode>(std::move(message))); }

const std::string& Error::Message() const {
  static const std::string nil = "<nil>";
  return node_ ? node_->Message() : nil;
}

Error Error::Unwrap() const { return node_ ? Error(node_->Cause()) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->Cause().get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error(std::make_shared<WrappedError>(std::move(msg), cause.Node()));
}

Error WrapWithMessage(const Error& cause, std::string message) {
  return Error(std::make_shared<WrappedError>(std::move(message), cause.Node()));
}

}  // namespace pivra
