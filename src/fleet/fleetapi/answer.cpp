/*
 * Parses a JSON answer in one pass and hands each value to the field registered for its key,
 * without building a document tree. ReadAnswer gives a Reader the caller's fields, and the
 * Reader's stack of open containers decides which field takes the next value. Fields write
 * straight into targets the caller owns and keep their own errors, which are collected through
 * FirstError after the parse. Only a list over its cap stops the parser early, through the
 * Reader's fatal error.
 */
#include "fleet/fleetapi/answer.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "fleet/fleetapi/decode.h"

namespace pivra::fleetapi::detail {

void Field::Fail() { err_ = WrongKind(name_, kind_); }

// Take has already cleared the target and seen_, so null needs no work and ends in the same state
// as a missing key.
void StringField::OnValue(Scalar& v) {
  if (v.kind == Scalar::kString) {
    out_ = std::move(*v.text);
    seen_ = true;
  } else if (v.kind != Scalar::kNull) {
    Fail();
  }
}

Error StringField::Err() const {
  // The kind error goes first: a value of the wrong kind also leaves seen_ false and would
  // otherwise be reported as missing.
  if (Error err = Field::Err()) return err;
  if (need_ != Need::kNothing && !seen_) return Errorf("\"{}\" is missing", name_);
  if (need_ == Need::kNonEmpty && out_.empty()) return Errorf("\"{}\" is empty", name_);
  return {};
}

void BoolField::OnValue(Scalar& v) {
  if (v.kind == Scalar::kBool) {
    out_ = v.boolean;
  } else if (v.kind != Scalar::kNull) {
    Fail();
  }
}

void IntField::OnValue(Scalar& v) {
  switch (v.kind) {
    case Scalar::kNull: break;
    case Scalar::kInt: out_ = v.integer; break;
    case Scalar::kUnsigned:
      // nlohmann reports non-negative integers as unsigned and negative ones as signed, so 5 comes
      // through here and -5 through kInt. 9223372036854775807 still fits; one more is refused
      // instead of wrapping to a negative number.
      if (v.unsignedInteger > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        Fail(WrongKind(name_, "a 64-bit integer"));
      } else {
        out_ = static_cast<int64_t>(v.unsignedInteger);
      }
      break;
    default: Fail();
  }
}

Field* Members::Find(std::string_view key) const {
  for (Field* f : fields_) {
    if (f->Name() == key) return f;
  }
  return nullptr;
}

void Members::Clear() const {
  for (Field* f : fields_) f->Clear();
}

Error Members::FirstError() const {
  for (const Field* f : fields_) {
    if (Error err = f->Err()) return err;
  }
  return {};
}

Error ObjectField::Err() const {
  if (Error err = Field::Err()) return err;
  // Member errors count only if the last occurrence was an object, so a needed member of an absent
  // object is no error.
  return present_ ? members_.FirstError() : Error();
}

void ObjectField::Reset() {
  present_ = false;
  // Clearing the members too makes a later null undo an earlier object: after {"a":1} and then
  // null under the same key, nothing of the first remains.
  members_.Clear();
}

void ObjectField::OnValue(Scalar& v) {
  if (v.kind != Scalar::kNull) Fail();
}

bool ObjectField::OnOpen(bool list) {
  if (list) return Field::OnOpen(list);
  present_ = true;
  return true;
}

ListField::ListField(std::string_view name, size_t cap, std::vector<Field*> members,
                     std::function<std::string_view()> item, std::vector<std::string>& out)
    : Field(name, "a list"), cap_(cap), members_(std::move(members)), item_(std::move(item)), out_(out) {}

Field* ListField::Element(Error& fatal) {
  // Counting comes before any other check, so null, failed and skipped elements use up the cap
  // too. With a cap of 4, the fifth element is fatal.
  if (++count_ > cap_) {
    fatal = Errorf("\"{}\" holds more than {} elements", name_, cap_);
    return nullptr;
  }
  return Field::Err() ? nullptr : &element_;
}

void ListField::Reset() {
  out_.clear();
  count_ = 0;
}

void ListField::OnValue(Scalar& v) {
  if (v.kind != Scalar::kNull) Fail();
}

bool ListField::OnOpen(bool list) { return list ? true : Field::OnOpen(list); }

void ListField::ElementFailed(Error err) {
  if (!Field::Err()) Fail(std::move(err));
}

void ListField::Item::OnValue(Scalar& v) {
  if (v.kind != Scalar::kNull) list_.ElementFailed(Errorf("\"{}\" holds a value that is not an object", name_));
}

bool ListField::Item::OnOpen(bool list) {
  if (!list) return true;
  list_.ElementFailed(Errorf("\"{}\" holds a value that is not an object", name_));
  return false;
}

// Opening the element cleared the shared member fields, so what item_ reads here comes from this
// element alone. The view it returns is copied into out_ before the next element clears them
// again.
void ListField::Item::Close() {
  if (Error err = list_.members_.FirstError()) {
    list_.ElementFailed(std::move(err));
    return;
  }
  const std::string_view item = list_.item_();
  if (!item.empty()) list_.out_.emplace_back(item);
}

namespace {

using nlohmann::json;

// Hands nlohmann's parse events to the fields. Containers no field reads
// are skipped by counting their depth alone.
class Reader {
 public:
  explicit Reader(Members& top) : topField_(top, notObject_) {}

  // nlohmann's SAX interface.
  bool null() {
    Scalar v;
    return Put(v);
  }
  bool boolean(bool b) {
    Scalar v{.kind = Scalar::kBool, .boolean = b};
    return Put(v);
  }
  bool number_integer(json::number_integer_t i) {
    Scalar v{.kind = Scalar::kInt, .integer = i};
    return Put(v);
  }
  bool number_unsigned(json::number_unsigned_t u) {
    Scalar v{.kind = Scalar::kUnsigned, .unsignedInteger = u};
    return Put(v);
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    Scalar v{.kind = Scalar::kFloat};
    return Put(v);
  }
  bool string(json::string_t& s) {
    Scalar v{.kind = Scalar::kString, .text = &s};
    return Put(v);
  }
  bool binary(json::binary_t&) { return true; }  // not in JSON text
  bool start_object(std::size_t) { return Start(false); }
  bool start_array(std::size_t) { return Start(true); }
  bool key(json::string_t& k) {
    // Keys inside a skipped value must not touch the stack: its top belongs to an outer container,
    // or it is empty, as when the whole answer is a list.
    if (skip_ == 0) stack_.back().next = stack_.back().field->Member(k);
    return true;
  }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  const Error& Fatal() const { return fatal_; }
  bool NotObject() const { return notObject_; }

 private:
  // The answer as a whole.
  class Top final : public Field {
   public:
    Top(Members& members, bool& notObject) : Field("", "a JSON object"), members_(members), notObject_(notObject) {}
    Field* Member(std::string_view key) override { return members_.Find(key); }

   private:
    void Reset() override {}
    void OnValue(Scalar& v) override { notObject_ = v.kind != Scalar::kNull; }
    // The assignment is intended: a list sets notObject_ and returns false, so its content is
    // skipped but still parsed, and invalid JSON is reported before the wrong kind.
    bool OnOpen(bool list) override { return !(notObject_ = list); }
    Members& members_;
    bool& notObject_;
  };

  struct Frame {
    Field* field;
    bool list;
    // The field of the value after the last key.
    Field* next;
  };

  // The field of the value that comes now; null to skip it.
  Field* Next() {
    if (stack_.empty()) return &topField_;
    Frame& f = stack_.back();
    if (f.list) return f.field->Element(fatal_);
    // Taking the field also empties the slot, so one key serves one value.
    return std::exchange(f.next, nullptr);
  }

  bool Put(Scalar& v) {
    if (skip_ > 0) return true;
    if (Field* f = Next()) f->Take(v);
    return !fatal_;
  }

  // Opens a container, or starts skipping it if no field wants it. For {"x":[{"y":1}]} with no
  // field for x, skip_ goes 1, 2, 1, 0, and only the outer object is on the stack.
  bool Start(bool list) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Field* f = Next();
    // Element returns null both to skip and to stop, so fatal_ must be tested before null is taken
    // as a skip.
    if (fatal_) return false;
    if (f != nullptr && f->Open(list)) {
      stack_.push_back({f, list, nullptr});
    } else {
      skip_ = 1;
    }
    return true;
  }

  bool End() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.back().field->Close();
    stack_.pop_back();
    return true;
  }

  bool notObject_ = false;
  Top topField_;
  std::vector<Frame> stack_;
  // The depth within a skipped value; 0 when not skipping.
  size_t skip_ = 0;
  Error fatal_;
};

}  // namespace

// Top-level targets must be zero on entry, since a field is cleared only when its key is met. On
// error they may be partly filled.
Error ReadAnswer(std::string_view body, std::vector<Field*> fields) {
  Members top(std::move(fields));
  Reader reader(top);
  // False means either invalid text or a handler that stopped the parse; Fatal tells the two
  // apart.
  if (!json::sax_parse(body.begin(), body.end(), &reader)) {
    if (reader.Fatal()) return Wrap(reader.Fatal(), "could not decode answer");
    return Error::New("could not decode answer: invalid JSON");
  }
  if (reader.NotObject()) return Error::New("could not decode answer: not a JSON object");
  return Wrap(top.FirstError(), "could not decode answer");
}

}  // namespace pivra::fleetapi::detail
