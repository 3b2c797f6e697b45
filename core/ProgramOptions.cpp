/*
 * Turns argv into a GlobalConfigure. The option list takes each default from a fresh settings
 * object, the parsed values are copied back into it, and the action is chosen last. Port and
 * thread-count options use their own value types, and the library finds the validate overloads for
 * them by argument-dependent lookup, since they sit in the same namespace. A bad value, a repeated
 * option or an unknown option makes po::store throw. Among the action switches the first one
 * given, in the order of kActionSwitches, wins; without one, --action is looked up in
 * kActionTexts, and any other text means console.
 */
#include "ProgramOptions.h"

#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "GlobalConfigure.h"

namespace po = boost::program_options;

namespace {

// A TCP port on the command line. The library's own conversion for an unsigned 16-bit value
// takes "-1" and stores 65535, so ports get a validator that accepts plain decimal digits only.
struct PortOption {
    uint16_t value;
};

void validate(boost::any &store, const std::vector<std::string> &tokens, PortOption *, int) {
    // Throws when the option appears twice on the command line.
    po::validators::check_first_occurrence(store);
    const std::string &text = po::validators::get_single_string(tokens);
    // At most five digits, so stoul cannot overflow. "-1", "+80" and " 80" fail here; "70000"
    // passes this test and fails the range test below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw po::invalid_option_value(text);
    }
    unsigned long number = std::stoul(text);
    if (number > 65535) {
        throw po::invalid_option_value(text);
    }
    store = PortOption{static_cast<uint16_t>(number)};
}

po::typed_value<PortOption> *PortValue(uint16_t current) {
    // The default is given with its text as well because PortOption has no operator<<, which the
    // library would otherwise need in order to print the default in help output.
    return po::value<PortOption>()->default_value(PortOption{current}, std::to_string(current));
}

// MaxThreads minus one threads are started: a count below one, or one that overflows that
// subtraction, is refused here rather than left to start-up. More than this many I/O threads
// serve nothing better on a desktop and only risk the user's process limit.
constexpr int kMaxThreadsLimit = 1024;

struct ThreadCountOption {
    int value;
};

void validate(boost::any &store, const std::vector<std::string> &tokens, ThreadCountOption *, int) {
    po::validators::check_first_occurrence(store);
    const std::string &text = po::validators::get_single_string(tokens);
    // The library's own text ("the argument ('0') for option '--MaxThreads' is invalid") does not
    // say what would be valid.
    const po::error outOfRange("MaxThreads must be 1 to " + std::to_string(kMaxThreadsLimit) + ", not '" + text + "'");
    // Four digits keep stoi within range. "0" and "1025" pass this test and are refused below;
    // "01" is taken as 1.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw outOfRange;
    }
    const int number = std::stoi(text);
    if (number < 1 || number > kMaxThreadsLimit) {
        throw outOfRange;
    }
    store = ThreadCountOption{number};
}

// The switches that decide the action, in the order in which they are tested.
const char *const kActionSwitches[] = {"install", "uninstall", "start", "stop", "service", "status", "kill"};

struct ActionText {
    const char *text;
    const char *action;
};

const ActionText kActionTexts[] = {
    {"tavolu://console/", "console"}, {"tavolu://kill/", "kill"}, {"tavolu://console", "console"},
    {"tavolu://kill", "kill"},        {"console", "console"},     {"kill", "kill"},
};

}  // namespace

po::options_description ProgramOptions::CreateOptionsDescription(std::shared_ptr<GlobalConfigure> c) {
    // The help output uses lines of 80 columns and keeps at least 40 for the descriptions.
    po::options_description desc("tavolu options", 80, 40);
    // clang-format off
    desc.add_options()
        ("install", "install service")
        ("uninstall", "uninstall service")
        ("console", "run console")
        ("start", "start service")
        ("stop", "stop service")
        ("status", "query service status")
        ("service", "run service")
        ("kill", "kill service")
        ("action", po::value<std::string>()->default_value(c->GetAction()))
        ("ListenerIP", po::value<std::string>()->default_value(c->GetListenerIP()))
        ("ListenerPort", PortValue(c->GetListenerPort()))
        ("MaxThreads", po::value<ThreadCountOption>()->default_value(
            ThreadCountOption{c->GetMaxThreads()}, std::to_string(c->GetMaxThreads())))
        ("WorkPath", po::value<std::string>()->default_value(c->GetWorkPath()))
        ("DocRoot", po::value<std::string>()->default_value(c->GetDocRoot()))
        ("CorsRegex", po::value<std::string>()->default_value(c->GetCorsRegex()))
        ("EnableFileLog", po::value<bool>()->default_value(c->GetEnableFileLog()))
        ("EnableConsoleLog", po::value<bool>()->default_value(c->GetEnableConsoleLog()))
        ("LogLevel", po::value<int>()->default_value(c->GetLogLevel()))
        ("LogPath", po::value<std::string>()->default_value(c->GetLogPath()))
        ("LogFilePattern", po::value<std::string>()->default_value(c->GetLogFilePattern()))
        ("ServerDomain", po::value<std::string>()->default_value(c->GetServerDomain()))
        ("ServerPort", PortValue(c->GetServerPort()))
        ("EnableSSL", po::value<bool>()->default_value(c->GetEnableSSL()))
        ("CertFile", po::value<std::string>()->default_value(c->GetCertFile()))
        ("PrivateFileKey", po::value<std::string>()->default_value(c->GetPrivateKeyFile()))
        ("ListenerSslPort", PortValue(c->GetListenerSslPort()))
        ("EnableWebsocket", po::value<bool>()->default_value(c->GetEnableWebsocket()))
        ("ListenerWebsocketPort", PortValue(c->GetListenerWebsocketPort()))
        ("KeyFile", po::value<std::string>()->default_value(c->GetKeyFile()));
    // clang-format on
    return desc;
}

std::shared_ptr<GlobalConfigure> ProgramOptions::LoadConfigure(int argc, const char *const argv[]) {
    auto configure = std::make_shared<GlobalConfigure>();
    // Every valued option takes its default from this object, so a setting not given on the
    // command line keeps the value GlobalConfigure starts with.
    po::options_description desc = CreateOptionsDescription(configure);

    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
    po::notify(vm);

    // Each valued option has a default, so these lookups always find a value of the declared type.
    configure->SetEnableFileLog(vm["EnableFileLog"].as<bool>());
    configure->SetEnableConsoleLog(vm["EnableConsoleLog"].as<bool>());
    configure->SetLogLevel(vm["LogLevel"].as<int>());
    configure->SetLogPath(vm["LogPath"].as<std::string>());
    configure->SetLogFilePattern(vm["LogFilePattern"].as<std::string>());
    configure->SetServerDomain(vm["ServerDomain"].as<std::string>());
    configure->SetServerPort(vm["ServerPort"].as<PortOption>().value);
    configure->SetListenerIP(vm["ListenerIP"].as<std::string>());
    configure->SetListenerPort(vm["ListenerPort"].as<PortOption>().value);
    configure->SetMaxThreads(vm["MaxThreads"].as<ThreadCountOption>().value);
    configure->SetWorkPath(vm["WorkPath"].as<std::string>());
    configure->SetDocRoot(vm["DocRoot"].as<std::string>());
    configure->SetCorsRegex(vm["CorsRegex"].as<std::string>());
    configure->SetEnableSSL(vm["EnableSSL"].as<bool>());
    configure->SetListenerSslPort(vm["ListenerSslPort"].as<PortOption>().value);
    configure->SetCertFile(vm["CertFile"].as<std::string>());
    // The option is named PrivateFileKey, and its value becomes the private key file.
    configure->SetPrivateKeyFile(vm["PrivateFileKey"].as<std::string>());
    configure->SetEnableWebsocket(vm["EnableWebsocket"].as<bool>());
    configure->SetListenerWebsocketPort(vm["ListenerWebsocketPort"].as<PortOption>().value);
    configure->SetKeyFile(vm["KeyFile"].as<std::string>());

    // The switches have no default, so count is nonzero only for a switch that was given.
    for (const char *name : kActionSwitches) {
        if (vm.count(name)) {
            configure->SetAction(name);
            return configure;
        }
    }
    const std::string &action = vm["action"].as<std::string>();
    // Set first, so an --action text that matches no entry leaves console in place.
    configure->SetAction("console");
    for (const ActionText &entry : kActionTexts) {
        if (action == entry.text) {
            configure->SetAction(entry.action);
            break;
        }
    }
    return configure;
}
