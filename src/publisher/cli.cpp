// Argument parsing is strict: every option once, nothing unknown, nothing
// missing; the usage text goes to standard error with status 2.
#include "publisher/cli.h"

#include <algorithm>
#include <map>
#include <optional>

#include "publisher/release_archive.h"

namespace vandrel::publisher {
namespace {

constexpr const char* kUsage =
    "usage: vandrel-publish archive --main <executable> --root <root.json> --output <release.tar.gz>\n"
    "  Writes a release archive holding the executable as \"main\" and the\n"
    "  update repository's trusted root as \"root.json\".\n";

struct UsageError {
  std::string what;
};

std::map<std::string, std::string> options(const std::vector<std::string>& args, std::size_t first,
                                           const std::vector<std::string>& known) {
  std::map<std::string, std::string> found;
  for (std::size_t i = first; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (std::find(known.begin(), known.end(), name) == known.end()) throw UsageError{"unknown argument " + name};
    if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
    if (!found.emplace(name, args[i + 1]).second) throw UsageError{name + " given twice"};
  }
  for (const auto& name : known) {
    if (!found.count(name)) throw UsageError{name + " missing"};
  }
  return found;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) throw UsageError{"no command"};
    if (args[0] == "archive") {
      auto o = options(args, 1, {"--main", "--root", "--output"});
      write_release_archive(o["--output"], program_release(o["--main"], o["--root"]));
      out << "release archive written: " << o["--output"] << "\n";
      return 0;
    }
    throw UsageError{"unknown command " + args[0]};
  } catch (const UsageError& e) {
    err << "vandrel-publish: " << e.what << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    err << "vandrel-publish: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vandrel::publisher
