/*
 * Turns an argument list into an Options value, driven by one table of known names. ParseOptions
 * splits each argument into a name and an optional value, looks the name up in the table, and lets
 * the entry's kind decide whether the next argument may be taken as the value. UsageText prints
 * from the same table, so parsing and help agree on the names.
 */
#include "app/flags.h"

#include <fmt/format.h>

namespace korvane::app {
namespace {

enum class FlagKind { kString, kBool };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view usage;
};

constexpr FlagDef kFlags[] = {
    {"config", FlagKind::kString,
     "path to settings.json (default: user config dir)"},
    {"new-key", FlagKind::kBool,
     "with -open: replace the console key first, so that pages opened "
     "before lose the console"},
    {"open", FlagKind::kBool,
     "open the running connector's console in the default browser"},
    {"selfcheck", FlagKind::kBool,
     "verify the binary can start, then exit 0 (used by auto-update health "
     "check)"},
    {"version", FlagKind::kBool, "print version and exit"},
};

const FlagDef* Find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// strconv.ParseBool.
bool ParseBool(std::string_view v, bool& out) {
  // The comma expression sets `out` before returning true; text in neither list leaves `out` as it
  // was.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

void Assign(const FlagDef& f, Options& out, std::string value) {
  if (f.name == "config") out.config = std::move(value);
}

void AssignBool(const FlagDef& f, Options& out, bool value) {
  // A table entry without a branch here would be accepted and then dropped, so a new boolean needs
  // both.
  if (f.name == "selfcheck") out.selfcheck = value;
  if (f.name == "open") out.open = value;
  if (f.name == "new-key") out.new_key = value;
  if (f.name == "version") out.version = value;
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args, Options& out) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options.
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // "---x" loses two dashes and leaves "-x", which is refused here, as is "-=v", which has no
    // name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::kError, "bad flag syntax: " + s};
    }
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "-config=a=b" gives "a=b", and "-config=" counts as having an
    // empty value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const FlagDef* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return {ParseOutcome::kHelp, ""};
      return {ParseOutcome::kError, "flag provided but not defined: -" + name};
    }
    if (f->kind == FlagKind::kBool) {
      // A bare boolean means true and does not take the next argument: "-selfcheck false" sets it
      // and leaves "false" in `rest`.
      bool v = true;
      if (has_value && !ParseBool(value, v)) {
        return {ParseOutcome::kError,
                fmt::format("invalid boolean value \"{}\" for -{}: parse error",
                            value, name)};
      }
      AssignBool(*f, out, v);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return {ParseOutcome::kError, "flag needs an argument: -" + name};
      }
      // Whatever follows is taken, even "-open" after "-config"; the increment keeps the loop from
      // reading it again as an option.
      value = args[++i];
    }
    Assign(*f, out, std::move(value));
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string UsageText(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    out += fmt::format("  -{}{}\n    \t{}\n", f.name,
                       f.kind == FlagKind::kString ? " string" : "", f.usage);
  }
  return out;
}

}  // namespace korvane::app
