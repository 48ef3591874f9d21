// Help text shared by the commands whose sub-commands read flags declared on
// the command above them.
//
// Thread-safety: a formatter is immutable once made.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace pivra::x {

// The help of a sub-command also lists the flags it reads from its parent,
// under "Global Flags".
class InheritedFlagsFormatter : public CLI::Formatter {
 public:
  std::string make_footer(const CLI::App* app) const override {
    std::string out;
    if (const CLI::App* parent = app->get_parent()) {
      auto flags = parent->get_options(
          [parent](const CLI::Option* o) { return o != parent->get_help_ptr() && !o->get_group().empty(); });
      // make_group opens with a blank line, which the footer's place has already.
      if (!flags.empty()) out = make_group("Global Flags", false, flags).substr(1) + "\n";
    }
    return out + CLI::Formatter::make_footer(app);
  }
};

}  // namespace pivra::x
