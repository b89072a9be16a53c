#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A small command-line parser for the tools: `--name value` or `--name=value`
// flags, switches without a value, and positional arguments. Every value is
// checked once here, so the programs see only valid settings.
namespace vantrel::tools {

class Options {
public:
    explicit Options(std::string program, std::string summary)
        : m_strProgram(std::move(program)), m_strSummary(std::move(summary)) {}

    void Switch(const std::string& name, bool* target, const std::string& help);
    void Int(const std::string& name, int* target, int min, int max, const std::string& help);
    void Double(const std::string& name, double* target, double min, double max,
                const std::string& help);
    void String(const std::string& name, std::string* target, const std::string& metavar,
                const std::string& help);
    // A flag that may be given more than once: each value is appended.
    void Strings(const std::string& name, std::vector<std::string>* target,
                 const std::string& metavar, const std::string& help);
    // WIDTHxHEIGHT, each side from 1 to `max`.
    void Size(const std::string& name, int* width, int* height, int max, const std::string& help);
    // `alias` sets what the flag `name` (added before) sets, and counts as
    // `name` for Given; it is left out of the help.
    void Alias(const std::string& alias, const std::string& name);
    // Positional arguments, in order.
    void Positional(std::vector<std::string>* target, const std::string& usage);

    // false with `error` set on an unknown flag, a missing or invalid value.
    // `--help` sets HelpRequested() and returns true.
    bool Parse(int argc, char** argv, std::string& error);
    // Parse for a program's main, before it starts anything: on a bad command
    // line prints "<program>: <error>", the one usage line and a pointer to
    // --help on stderr and exits with 2; on --help prints the usage on stdout
    // and on --version "<program> <version>", and exits with 0.
    void ParseOrExit(int argc, char** argv);
    // For the checks between flags that follow parsing: prints
    // "<program>: <error>" on stderr, with the usage line when `withUsage`, and
    // exits with 2.
    [[noreturn]] void ExitBadUsage(const std::string& error, bool withUsage = false) const;
    bool HelpRequested() const { return m_bHelp; }
    // Whether the flag was given on the command line.
    bool Given(const std::string& name) const;
    // The whole help text, and its first line alone.
    std::string Usage() const;
    std::string UsageLine() const;

private:
    struct Flag {
        std::string name;
        std::string metavar;  // empty for a switch
        std::string help;
        std::function<bool(const std::string& value, std::string& error)> set;
        bool given = false;
    };
    // The alias of a flag, and whom: the name it stands for.
    const std::string* AliasOf(const std::string& alias) const;
    Flag* Find(const std::string& name);

    std::string m_strProgram;
    std::string m_strSummary;
    std::vector<Flag> m_Flags;
    std::vector<std::pair<std::string, std::string>> m_Aliases;  // (alias, name)
    std::vector<std::string>* m_pPositional = nullptr;
    std::string m_strPositionalUsage;
    bool m_bHelp = false;
    bool m_bVersion = false;
};

// "HOST:PORT" or "[IPV6]:PORT" into its parts (the host without brackets);
// the port from 0 to 65535. false when malformed, or for an IPv6 address
// without brackets.
bool SplitHostPort(const std::string& text, std::string& host, int& port);

}  // namespace vantrel::tools
