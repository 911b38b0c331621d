/*
 * Turns a command line into option overrides and a verdict on whether start-up goes on. UsageText
 * and ParseArgs register the same four flags on a fresh flag set, so the printed defaults and the
 * accepted flags come from one definition. ParseArgs works on options that the caller has already
 * filled: it writes the non-empty flag values over them and only then looks at the positional
 * arguments, so flags placed before help or version are applied too.
 */
#include "client/config/cli.h"

#include "lib/flag/flag.h"
#include "lib/fmt/fmt.h"
#include "version/service.h"
#include "version/version.h"

namespace orvex::client::config {

namespace {

// Holds pointers to the values registered with the flag set; they are read after Parse has run.
struct Flags {
  const std::string* authtoken;
  const std::string* clienttoken;
  const std::string* log;
  const std::string* logLevel;
};

Flags defineFlags(flag::FlagSet& fs) {
  Flags f;
  f.authtoken = fs.String("authtoken", "", std::string(version::kSiteUrl) + " 取得的authtoken");
  f.clienttoken = fs.String("clienttoken", "", "客户端token,一个客户端可包含多条隧道");
  f.log = fs.String("log", "",
                    "Write log messages to this file. 'stdout' and 'none' have special meanings");
  f.logLevel =
      fs.String("log-level", "", "The level of messages to log. One of: DEBUG, INFO, WARNING, ERROR");
  return f;
}

constexpr std::string_view kUsageTail =
    "\n"
    "基本用法:\n"
    "\tvelmor -authtoken=xxxxxxxxxx  一个authtoken对应一个隧道\n"
    "\tvelmor -clienttoken=xxxxxxxxxx  一个clienttoken可对应多个隧道\n"
    "\n"
    "\n"
    "高级用法\n"
    "Commands:\n"
    "\tvelmor help                   打印帮助\n"
    "\tvelmor version                查看velmor版本\n"
    "\n"
    "Examples:\n"
    "\tvelmor -log=stdout -authtoken=5b225a52b772e140\n"
    "\tvelmor version\n"
    "\n";

std::string usageText(std::string_view invocationName, const flag::FlagSet& fs) {
  std::string text = fmt::Sprintf("Usage: %s [OPTIONS]\n", invocationName);
  text += fmt::Sprintf("全面云端管理,请登录 %s查看详情\n", version::kSiteUrl);
  text += "Options:\n";
  text += fs.Defaults();
  text += kUsageTail;
  return text;
}

}  // namespace

std::string UsageText(std::string_view invocationName) {
  flag::FlagSet fs("velmor");
  defineFlags(fs);
  return usageText(invocationName, fs);
}

ArgsResult ParseArgs(Options& opts, const std::vector<std::string>& argv, fmt::Writer& out,
                     fmt::Writer& errOut) {
  std::string invocationName = argv.empty() ? std::string() : argv.front();
  flag::FlagSet fs(invocationName);
  Flags flags = defineFlags(fs);
  fs.SetOutput(errOut);
  // The lambda refers to the locals invocationName and fs, so it is valid only until this function
  // returns.
  fs.Usage = [&] { errOut.Write(usageText(invocationName, fs)); };

  std::vector<std::string> rest;
  // For an empty argv, begin() + 1 would step past the end, hence the size check.
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  // A flag error returns before opts is touched, so the caller's values stay as they were.
  if (fs.Parse(rest)) return ArgsResult{2, {}};

  if (!flags.log->empty()) opts.logto = *flags.log;
  if (!flags.logLevel->empty()) opts.loglevel = *flags.logLevel;
  if (!flags.authtoken->empty()) opts.authtoken = *flags.authtoken;
  if (!flags.clienttoken->empty()) opts.clienttoken = *flags.clienttoken;

  const std::vector<std::string>& args = fs.Args();
  opts.command = args.empty() ? std::string() : args.front();
  // help and version win over the count check: "version extra" prints the version.
  if (opts.command == "help") {
    fs.Usage();
    return ArgsResult{0, {}};
  }
  if (opts.command == "version") {
    out.Write(std::string(version::kClient) + '\n');
    return ArgsResult{0, {}};
  }
  // Arguments "a" and "b" give the list "[a b]" and the count 2 in the message.
  if (args.size() > 1) {
    std::string list = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) list += ' ';
      list += args[i];
    }
    list += ']';
    return ArgsResult{std::nullopt, fmt::Errorf("参数错误, got %d: %v", args.size(), list)};
  }
  opts.command = "default";
  opts.args = args;
  return ArgsResult{};
}

}  // namespace orvex::client::config
