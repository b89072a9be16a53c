/*
 * Parses a tool's command line into variables that the program registered beforehand. Each
 * registering method stores a Flag whose `set` function checks a value and writes it through the
 * caller's pointer, so those variables must outlive the parsing. Parse walks the arguments, finds
 * the flag by name and runs `set`; ParseOrExit wraps it for main and turns errors, --help and
 * --version into output and an exit code. The help text is built from the same list of flags.
 * SplitHostPort stands apart and shares only the number parsing.
 */
#include "tools/common/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vantrel::tools {

namespace {
// A bound as a user would type it: "0", "100", "0.5", "1000000".
std::string NumberText(double value) {
    char text[32];
    // Fifteen significant digits without trailing zeros, which also keeps 1000000 from turning
    // into 1e+06.
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Accepts decimal text only if all of it is used, so "12x" fails. `out` may be written even when
// the result is false.
bool ParseLong(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would look like a new
    // one.
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}
}  // namespace

void Options::Switch(const std::string& name, bool* target, const std::string& help) {
    // The empty metavar is what tells Parse that this flag takes no value.
    m_Flags.push_back({name, "", help, [target](const std::string&, std::string&) {
                           *target = true;
                           return true;
                       }});
}

void Options::Int(const std::string& name, int* target, int min, int max, const std::string& help) {
    // The lambda copies the name, the bounds and the pointer, since the parameters are gone by the
    // time Parse calls it.
    m_Flags.push_back({name, "N", help, [=](const std::string& value, std::string& error) {
                           long long v = 0;
                           // Checked as a long long before narrowing: 3000000000 is refused here
                           // instead of wrapping in the cast to int.
                           if (!ParseLong(value, v) || v < min || v > max) {
                               error = "--" + name + ": '" + value +
                                       "' is not a whole number from " + std::to_string(min) +
                                       " to " + std::to_string(max);
                               return false;
                           }
                           *target = static_cast<int>(v);
                           return true;
                       }});
}

void Options::Double(const std::string& name, double* target, double min, double max,
                     const std::string& help) {
    m_Flags.push_back({name, "X", help, [=](const std::string& value, std::string& error) {
                           char* end = nullptr;
                           errno = 0;
                           const double v = std::strtod(value.c_str(), &end);
                           // isfinite turns away "nan", which would slip past both range
                           // comparisons because each of them is false for it.
                           if (value.empty() || errno != 0 || *end != '\0' || !std::isfinite(v) ||
                               v < min || v > max) {
                               error = "--" + name + ": '" + value + "' is not a number from " +
                                       NumberText(min) + " to " + NumberText(max);
                               return false;
                           }
                           *target = v;
                           return true;
                       }});
}

void Options::String(const std::string& name, std::string* target, const std::string& metavar,
                     const std::string& help) {
    m_Flags.push_back({name, metavar, help, [=](const std::string& value, std::string& error) {
                           if (value.empty()) {
                               error = "--" + name + " needs a non-empty " + metavar;
                               return false;
                           }
                           *target = value;
                           return true;
                       }});
}

void Options::Strings(const std::string& name, std::vector<std::string>* target,
                      const std::string& metavar, const std::string& help) {
    m_Flags.push_back({name, metavar, help, [=](const std::string& value, std::string& error) {
                           if (value.empty()) {
                               error = "--" + name + " needs a non-empty " + metavar;
                               return false;
                           }
                           // Repeats add up here, whereas a repeated flag of another kind
                           // overwrites the earlier value.
                           target->push_back(value);
                           return true;
                       }});
}

void Options::Size(const std::string& name, int* width, int* height, int max,
                   const std::string& help) {
    m_Flags.push_back(
        {name, "WxH", help, [=](const std::string& value, std::string& error) {
             // Splits at the first 'x': "1920x1080" gives 1920 and 1080, while "1x2x3" fails
             // because "2x3" is not a number. Neither side is stored unless both are valid.
             const auto x = value.find('x');
             long long w = 0, h = 0;
             if (x == std::string::npos || !ParseLong(value.substr(0, x), w) ||
                 !ParseLong(value.substr(x + 1), h) || w < 1 || h < 1 || w > max || h > max) {
                 error = "--" + name + ": '" + value +
                         "' is not a size WIDTHxHEIGHT with sides from 1 to " + std::to_string(max);
                 return false;
             }
             *width = static_cast<int>(w);
             *height = static_cast<int>(h);
             return true;
         }});
}

void Options::Alias(const std::string& alias, const std::string& name) {
    // The flag must already be registered; for an unknown name no alias is made and nothing is
    // reported.
    Flag* flag = Find(name);
    if (!flag) return;
    // Copied before the push_back, which may move the vector's elements and leave `flag` dangling.
    // The copy's `set` writes to the same target.
    Flag copy = *flag;
    copy.name = alias;
    m_Flags.push_back(std::move(copy));
    m_Aliases.emplace_back(alias, name);
}

// The result points into m_Aliases, so it holds only until another alias is added. Null means that
// the name is not an alias.
const std::string* Options::AliasOf(const std::string& alias) const {
    for (const auto& [a, name] : m_Aliases)
        if (a == alias) return &name;
    return nullptr;
}

void Options::Positional(std::vector<std::string>* target, const std::string& usage) {
    // While this is null, Parse refuses positional arguments.
    m_pPositional = target;
    m_strPositionalUsage = usage;
}

Options::Flag* Options::Find(const std::string& name) {
    for (auto& f : m_Flags)
        if (f.name == name) return &f;
    return nullptr;
}

bool Options::Given(const std::string& name) const {
    // An alias on the command line counts for the real name, but not the other way round: asking
    // for the alias is true only if the alias itself was typed.
    for (const auto& f : m_Flags)
        if (f.given && (f.name == name || (AliasOf(f.name) && *AliasOf(f.name) == name)))
            return true;
    return false;
}

bool Options::Parse(int argc, char** argv, std::string& error) {
    bool onlyPositional = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" is too short to be a flag and counts as positional, as does everything after
        // "--".
        if (onlyPositional || arg.size() < 2 || arg[0] != '-') {
            if (!m_pPositional) {
                error = "unexpected argument '" + arg + "'";
                return false;
            }
            m_pPositional->push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyPositional = true;
            continue;
        }
        // Ends the parsing at once: arguments after it are not checked, but an error before it has
        // already been returned.
        if (arg == "--help" || arg == "-h") {
            m_bHelp = true;
            return true;
        }
        if (arg == "--version") {
            m_bVersion = true;
            return true;
        }
        // rfind with position 0 tests only the start of the text. A positional such as "-5" is
        // refused here unless it comes after "--".
        if (arg.rfind("--", 0) != 0) {
            error = "unknown flag '" + arg + "' (flags start with --)";
            return false;
        }
        std::string name = arg.substr(2), value;
        bool hasValue = false;
        // Only the first '=' separates, so "--name=a=b" gives the value "a=b".
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        Flag* flag = Find(name);
        if (!flag) {
            error = "unknown flag '--" + name + "'";
            return false;
        }
        if (flag->metavar.empty()) {
            if (hasValue) {
                error = "--" + name + " takes no value";
                return false;
            }
        } else if (!hasValue) {
            if (i + 1 >= argc) {
                error = "--" + name + " needs a value (" + flag->metavar + ")";
                return false;
            }
            // Taken whatever it looks like, so a negative number works as a value; the increment
            // keeps the loop from reading it again as an argument.
            value = argv[++i];
        }
        // Flags set before a bad one keep their new values; nothing is rolled back.
        if (!flag->set(value, error)) return false;
        flag->given = true;
    }
    return true;
}

void Options::ParseOrExit(int argc, char** argv) {
    std::string error;
    // ExitBadUsage does not return, so the code below runs only after a good parse.
    if (!Parse(argc, argv, error)) ExitBadUsage(error, true);
    if (m_bHelp) {
        std::fputs(Usage().c_str(), stdout);
        std::exit(0);
    }
    if (m_bVersion) {
        std::printf("%s %s\n", m_strProgram.c_str(), VANTREL_TOOLS_VERSION);
        std::exit(0);
    }
}

// Errors go to stderr, which keeps them out of output that is piped elsewhere.
void Options::ExitBadUsage(const std::string& error, bool withUsage) const {
    std::fprintf(stderr, "%s: %s\n", m_strProgram.c_str(), error.c_str());
    if (withUsage)
        std::fprintf(stderr, "%s\ntry '%s --help' for the list of flags\n", UsageLine().c_str(),
                     m_strProgram.c_str());
    std::exit(2);
}

std::string Options::UsageLine() const {
    std::string out = "usage: " + m_strProgram + " [flags]";
    if (m_pPositional) out += " " + m_strPositionalUsage;
    return out;
}

std::string Options::Usage() const {
    std::string out = UsageLine() + "\n" + m_strSummary + "\n\nflags:\n";
    for (const auto& f : m_Flags) {
        if (AliasOf(f.name)) continue;  // hidden
        std::string left = "  --" + f.name + (f.metavar.empty() ? "" : " " + f.metavar);
        // Help texts start at column 24: "  --size WxH" has 12 characters and gets 12 spaces. A
        // longer left side gets two spaces instead, so the texts never touch.
        if (left.size() < 24)
            left.resize(24, ' ');
        else
            left += "  ";
        out += left + f.help + "\n";
    }
    // These two are handled in Parse itself and are not in m_Flags, so they are padded by hand to
    // the same column.
    out += "  --help                print this help\n";
    out += "  --version             print the program's version\n";
    return out;
}

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
    // The last colon, since an IPv6 host has its own: "[::1]:7878" splits at index 5. A colon at
    // index 0 would mean an empty host.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    long long p = 0;
    if (!ParseLong(text.substr(colon + 1), p) || p < 0 || p > 65535) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {  // an IPv6 literal: [::1]:7878
        // Fewer than three characters cannot hold an address between the brackets, so "[]" is
        // refused.
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos || h.back() == ']') {
        return false;  // an IPv6 address needs its brackets
    }
    // Stored only now, so a malformed text leaves the caller's host and port unchanged.
    host = h;
    port = static_cast<int>(p);
    return true;
}

}  // namespace vantrel::tools
