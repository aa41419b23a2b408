// The options of every tool as three places tell them: its --help, its
// manual page and its bash completion, run in bash as a shell would. They
// must agree, so that none of them can fall behind the program again.
#include "support/harness.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Options = std::set<std::string>;

// A file that cannot be opened reads as empty, and the comparison of its options then fails.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Returns standard output alone, so an error message is not taken for options or completions. A
// failed command marks the test but does not end it.
std::string run(const std::vector<std::string> &argv) {
    harness::Child child(argv);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.output() << child.errors();
    return child.output();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Reads the name up to the first character that cannot belong to it: "--rate=N" gives "--rate",
// and a bare "--" gives nothing. The set drops repeats.
Options long_options_in(const std::string &text) {
    static const std::regex option("--[a-z][a-z0-9-]*");
    Options found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

// The options that --help lists: the first column of its indented lines
// that begin with a dash.
Options help_options(const std::string &help) {
    // The lazy group ends at the first two spaces or at the end of the line. "  -c, --channel N
    // see --all" gives "-c, --channel N", so an option mentioned in a description is not taken for
    // one defined there.
    static const std::regex entry(R"(^ +(-[^ ].*?)(  |$))");
    Options found;
    for (const std::string &line : lines_of(help)) {
        std::smatch match;
        if (std::regex_search(line, match, entry))
            found.merge(long_options_in(match[1]));
    }
    return found;
}

// The options that an scdoc page defines: its lines that begin with "*-"
// and are followed by their description, indented.
Options manual_options(const std::string &page) {
    const std::vector<std::string> lines = lines_of(page);
    Options found;
    // Written as i + 1 < size() so that an empty page does not wrap around below zero and the next
    // line can be read.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].rfind("*-", 0) == 0 && lines[i + 1].rfind('\t', 0) == 0)
            found.merge(long_options_in(lines[i]));
    return found;
}

// The synopsis of a command in tarvik(1), its line in COMMANDS, with short
// options as their long names, which `help` pairs them with.
Options command_synopsis_options(const std::string &page, const std::string &command,
                                 const std::string &help) {
    // The help text gives the pairs, such as "-c, --channel", and the manual marks a short option
    // in bold as "*-c*".
    static const std::regex pair(R"((-[A-Za-z0-9]), (--[a-z][a-z0-9-]*))");
    static const std::regex short_option(R"(\*(-[A-Za-z0-9])\*)");
    std::map<std::string, std::string> long_of;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), pair);
         it != std::sregex_iterator(); ++it)
        long_of[(*it)[1]] = (*it)[2];
    for (const std::string &line : lines_of(page)) {
        // The space after the closing asterisk keeps a heading or a mention with other text behind
        // it from matching. The first line that matches decides.
        if (line.rfind("*" + command + "* ", 0) != 0)
            continue;
        Options found = long_options_in(line);
        for (auto it = std::sregex_iterator(line.begin(), line.end(), short_option);
             it != std::sregex_iterator(); ++it)
            found.insert(long_of.contains((*it)[1]) ? long_of[(*it)[1]] : (*it)[1].str());
        return found;
    }
    return {};
}

// What the tool's completion offers for `words`, the last one being
// completed: bash with bash-completion loaded, the words split at "=" as
// readline splits them.
std::vector<std::string> completions(const std::string &file, std::vector<std::string> words) {
    // The file comes in as $0 and the words as the arguments. "Get=com" becomes the three words
    // "Get", "=" and "com"; "Get=" ends at "=", with no empty word after it; a word that is empty
    // itself is kept, as the one being completed. The function to call is looked up under the
    // program's name without its folder. Status 3 for a script that does not load makes run()
    // report a failure.
    static const char *driver = R"(
source /usr/share/bash-completion/bash_completion || exit 3
source "$0" || exit 3
COMP_WORDS=()
for word in "$@"; do
    rest=$word
    while [[ $rest == *=* ]]; do
        [[ -n ${rest%%=*} ]] && COMP_WORDS+=("${rest%%=*}")
        COMP_WORDS+=("=")
        rest=${rest#*=}
    done
    [[ -n $rest || $word != *= ]] && COMP_WORDS+=("$rest")
done
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
function=$(complete -p "${1##*/}" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";
    words.insert(words.begin(), {"/bin/bash", "-c", driver, file});
    std::vector<std::string> offered;
    // With nothing to offer, printf still writes one empty line, which is dropped here.
    for (const std::string &line : lines_of(run(words)))
        if (!line.empty())
            offered.push_back(line);
    // Sorted as text, which puts "17" before "4" in the expected lists.
    std::sort(offered.begin(), offered.end());
    return offered;
}

Options completed_options(const std::string &file, std::vector<std::string> words) {
    // Two dashes as the word being completed ask for the long options.
    words.emplace_back("--");
    Options found;
    for (const std::string &word : completions(file, words))
        found.insert(word);
    return found;
}

// Joined into one string, so that a failure prints both lists in a readable form.
std::string joined(const Options &options) {
    std::string text;
    for (const std::string &option : options)
        text += option + " ";
    return text;
}

class OptionDriftTest : public harness::BusTest {};

TEST_F(OptionDriftTest, HelpManualAndCompletionNameTheSameOptions) {
    const std::string source = TARVIK_SOURCE_DIR;
    const std::string cli_page = read_file(source + "/man/tarvik.1.scd");
    const std::string cli_completion = source + "/completions/tarvik";
    Options every_command;
    for (const std::string command : {"channels", "classes", "stream", "top", "dump"}) {
        SCOPED_TRACE("tarvik " + command);
        const std::string help_text = run({TARVIK_CLI_PATH, command, "--help"});
        const Options help = help_options(help_text);
        // If the parser found nothing, empty lists could agree with each other, so a least number
        // is asked for first.
        ASSERT_GT(help.size(), 3u);
        // The help and version options are every command's; the manual says
        // so once, in OPTIONS.
        Options synopsis = command_synopsis_options(cli_page, command, help_text);
        synopsis.insert({"--help", "--version"});
        EXPECT_EQ(joined(synopsis), joined(help));
        EXPECT_EQ(joined(completed_options(cli_completion, {TARVIK_CLI_PATH, command})),
                  joined(help));
        every_command.insert(help.begin(), help.end());
    }
    // The page defines the options of all commands in one place, so it is held against their
    // union.
    EXPECT_EQ(joined(manual_options(cli_page)), joined(every_command));

    const struct {
        std::string program;
        std::string name;
    } tools[] = {{harness::sim_program(), "tarvik-sim"}, {TARVIK_BRIDGE_PATH, "tarvik-bridge"}};
    for (const auto &tool : tools) {
        SCOPED_TRACE(tool.name);
        const Options help = help_options(run({tool.program, "--help"}));
        ASSERT_GT(help.size(), 5u);
        EXPECT_EQ(joined(manual_options(read_file(source + "/man/" + tool.name + ".1.scd"))),
                  joined(help));
        EXPECT_EQ(joined(completed_options(source + "/completions/" + tool.name, {tool.program})),
                  joined(help));
    }
}

TEST_F(OptionDriftTest, CompletionOffersTheServiceChannelsAndTheErrorNames) {
    const std::string source = TARVIK_SOURCE_DIR;
    harness::Child sim({harness::sim_program(), "--channels", "4,17"});
    ASSERT_TRUE(sim.wait_for_output("ready")) << sim.errors();
    // The channels come from the running simulator, which serves 4 and 17.
    for (const std::string command : {"stream", "classes", "top"})
        EXPECT_EQ(completions(source + "/completions/tarvik", {TARVIK_CLI_PATH, command, "-c", ""}),
                  (std::vector<std::string>{"17", "4"}))
            << command;
    // What is typed already narrows the offer: 4 does not begin with "1".
    EXPECT_EQ(
        completions(source + "/completions/tarvik", {TARVIK_CLI_PATH, "stream", "--channel", "1"}),
        std::vector<std::string>{"17"});

    const std::string sim_completion = source + "/completions/tarvik-sim";
    const std::vector<std::string> errors =
        completions(sim_completion, {harness::sim_program(), "--fail", "SubscribeSocket="});
    const std::regex error_name(R"(com\.ostrel\.Plenvora1\.Error\.[A-Za-z]+)");
    EXPECT_EQ(errors.size(), 7u);
    // The whole word has to be an error name, without the method or the "=" in front, since bash
    // replaces only the part after "=".
    for (const std::string &offered : errors)
        EXPECT_TRUE(std::regex_match(offered, error_name)) << offered;
    EXPECT_EQ(completions(sim_completion, {harness::sim_program(), "--fail",
                                           "GetSupportedChannels=com.ostrel.Plenvora1.Error.Unau"}),
              std::vector<std::string>{"com.ostrel.Plenvora1.Error.Unauthorized"});
    // A method is offered with its "=", ready for the error name to follow.
    EXPECT_EQ(completions(sim_completion, {harness::sim_program(), "--fail", "Get"}),
              (std::vector<std::string>{"GetObjectClassifications=", "GetSupportedChannels="}));
}

} // namespace
