#include "common/command_line.h"

#include <algorithm>
#include <cctype>

namespace korvane::tools {
namespace {

// CLI11's texts begin with a capital; ours do not ("FILE is required"
// keeps the name).
std::string LowerFirst(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// CLI11 ends a help with a footer on the last line, unended.
std::string WithLineEnd(std::string text) {
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

// What is wrong, in the words the tools use.
std::string Problem(const CLI::App& app, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // CLI11 lists the extras last first; the first is the one to name.
    const std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty()) {
      return (extras[0].starts_with("-") ? "unknown option: "
                                         : "unexpected argument: ") +
             extras[0];
    }
  }
  // "--port: Value 70000 not in range 0 to 65535"
  std::string text = e.what();
  const size_t colon = text.find(": ");
  if (text.starts_with("-") && colon != std::string::npos) {
    return text.substr(0, colon + 2) + LowerFirst(text.substr(colon + 2));
  }
  return LowerFirst(std::move(text));
}

}  // namespace

void SetUpApp(CLI::App& app, const std::string& about) {
  app.description(about);
  app.set_help_flag("-h,--help", "show this text");
  app.get_formatter()->column_width(28);
  app.get_formatter()->label("REQUIRED", "");
  app.get_formatter()->label("OPTIONS", "options");
}

CLI::Option* AddDate(CLI::App& app, const std::string& name, Date& out,
                     const std::string& help) {
  return app
      .add_option_function<std::string>(
          name,
          [name, &out](const std::string& given) {
            Result<Date> day = ParseISODate(given);
            if (!day) {
              throw CLI::ValidationError(name,
                                         "\"" + given + "\" is not YYYY-MM-DD");
            }
            out = *day;
          },
          help)
      ->type_name("YYYY-MM-DD");
}

std::optional<int> ParseCommandLine(CLI::App& app,
                                    std::vector<std::string> args,
                                    std::ostream& out, std::ostream& err) {
  // CLI11 takes the arguments last first.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    out << WithLineEnd(app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << WithLineEnd(app.help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.get_name() << ": " << Problem(app, e) << "\nRun "
        << app.get_name() << " --help for the options.\n";
    return kUsageStatus;
  }
  return std::nullopt;
}

}  // namespace korvane::tools
