// The text forms of records and unions that an Optional prints
// (records.h): fields in declaration order, each in the form the Optional
// printer gives its kind, so nested optionals, lists and unions print alike
// at every depth.
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>

#include <string>
#include <type_traits>
#include <variant>

#include "domain/config/records.h"
#include "domain/config/records_describe.h"

namespace pivra::config {
namespace {

template <class R>
using fieldsOf = boost::describe::describe_members<R, boost::describe::mod_public>;

// A record whose description misses a field would print, and compare,
// without it.
template <class R>
constexpr bool describesEveryField() {
  if constexpr (ConfigUnion<R>) {
    return true;
  } else {
    return boost::mp11::mp_size<fieldsOf<R>>::value == boost::pfr::tuple_size_v<R>;
  }
}

// Calls f with the member a union holds; "<nil>" for an empty union.
template <class U, class F>
void withMember(std::string& out, const U& u, F&& f) {
  std::visit(
      [&]<class M>(const M& m) {
        if constexpr (std::is_same_v<M, std::monostate>) {
          out += "<nil>";
        } else {
          f(m);
        }
      },
      u.member);
}

template <class R>
void appendPlain(std::string& out, const R& v) {
  if constexpr (ConfigUnion<R>) {
    withMember(out, v, [&](const auto& m) { AppendPlainText(out, m); });
  } else {
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<fieldsOf<R>>([&](auto d) {
      if (!first) out += ' ';
      first = false;
      optional::internal::AppendPlain(out, v.*d.pointer);
    });
    out += '}';
  }
}

template <class R>
void appendLiteral(std::string& out, const R& v) {
  if constexpr (ConfigUnion<R>) {
    withMember(out, v, [&](const auto& m) { AppendLiteralText(out, m); });
  } else {
    out += optional::TypeName<R>();
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<fieldsOf<R>>([&](auto d) {
      if (!first) out += ", ";
      first = false;
      out += d.name;
      out += ':';
      optional::internal::AppendLiteral(out, v.*d.pointer);
    });
    out += '}';
  }
}

}  // namespace

#define PIVRA_CONFIG_DEFINE_TEXT(R)                                                                      \
  static_assert(describesEveryField<R>(), "records_describe.h does not list every field of " #R);       \
  void AppendPlainText(std::string& out, const R& v) { appendPlain(out, v); }                            \
  void AppendLiteralText(std::string& out, const R& v) { appendLiteral(out, v); }
PIVRA_CONFIG_RECORDS(PIVRA_CONFIG_DEFINE_TEXT)
#undef PIVRA_CONFIG_DEFINE_TEXT

}  // namespace pivra::config
