#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/exit.h"
#include "cli/command.h"
#include "cli/parse.h"

namespace zori::cli {

void AddHelpCommand(Command& root);

namespace {

// Directives for the shell scripts, as a bit set on the last output line.
constexpr int kDirectiveDefault = 0;     // let the shell complete file names
constexpr int kDirectiveNoFileComp = 4;  // offer only what we listed

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

ValueCompleter& Completer() {
  static ValueCompleter completer;
  return completer;
}

// Asks the registered completer for the values of `target`, keeping those
// that start with `partial` and prefixing them with `prefix` (the "--flag="
// part of a joined flag word). Returns the directive.
int CompleteValue(const CompletionTarget& target, const std::string& prefix,
                  const std::function<void(const std::string&, const std::string&)>& add) {
  std::optional<Completions> found;
  if (Completer()) found = Completer()(target);
  if (!found) return kDirectiveDefault;
  for (const auto& [value, desc] : found->items) {
    if (StartsWith(value, target.partial)) add(prefix + value, desc);
  }
  return found->files ? kDirectiveDefault : kDirectiveNoFileComp;
}

// Whether completion candidates carry their one-line description
// (__complete) or not (__completeNoDesc).
enum class Descriptions { kOmitted, kShown };

// Answers a completion request: `words` are the command-line words after
// the program name, the last one being the word under the cursor.
void Complete(Command& root, Args words, Descriptions descriptions) {
  // The shell shows whatever lands on the terminal in the middle of the
  // command line, so the request trace stays off while completing.
  ::unsetenv("ZORI_DEBUG");
  std::string partial = words.empty() ? "" : words.back();
  if (!words.empty()) words.pop_back();
  Found found = FindCommand(root, words);
  Command& cmd = *found.command;
  std::string out;
  int directive = kDirectiveNoFileComp;
  auto add = [&](const std::string& value, const std::string& desc) {
    // A candidate is one line; one from a server cannot add lines of its
    // own, nor hand the terminal a control sequence when a shell lists it.
    // A value is typed into the command line as it is, so one holding a
    // control character is not offered; a description is only shown, so
    // its controls are shown escaped.
    if (value.empty() || value.find_first_of("\t\n") != std::string::npos ||
        EscapeForTerminal(value) != value) {
      return;
    }
    out += value;
    std::string line = FirstLine(desc);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (descriptions == Descriptions::kShown && !line.empty()) {
      out += "\t" + EscapeForTerminal(line);
    }
    out += "\n";
  };

  CompletionTarget target{.command = &cmd, .partial = partial};
  // The words before the cursor, parsed as the command would parse them, so
  // that --profile and --project typed earlier apply to what is fetched. A
  // line that does not parse yet still completes, without them.
  Args before = found.rest;
  bool wants_value = false;
  if (!before.empty() && partial.rfind('-', 0) != 0) {
    const std::string& prev = before.back();
    if (prev.find('=') == std::string::npos) {
      Flag* f = nullptr;
      if (StartsWith(prev, "--"))
        f = cmd.LookupFlag(prev.substr(2));
      else if (prev.size() == 2 && prev[0] == '-')
        f = cmd.LookupShorthand(prev[1]);
      if (f && f->type != FlagType::kBool) {
        wants_value = true;
        target.flag = f;
        before.pop_back();
      }
    }
  }
  if (!cmd.info().disable_flag_parsing) {
    cmd.AllFlags();
    if (auto positional = ParseFlags(cmd, before)) target.args = *positional;
  }
  target.arg_index = target.args.size();

  if (wants_value) {
    directive = CompleteValue(target, "", add);
  } else if (StartsWith(partial, "--") && partial.find('=') != std::string::npos) {
    size_t eq = partial.find('=');
    Flag* f = cmd.LookupFlag(partial.substr(2, eq - 2));
    if (f && f->type != FlagType::kBool) {
      target.flag = f;
      target.partial = partial.substr(eq + 1);
      directive = CompleteValue(target, partial.substr(0, eq + 1), add);
    }
  } else if (StartsWith(partial, "-")) {
    for (Flag* f : cmd.AllFlags()) {
      if (f->hidden) continue;
      std::string long_form = "--" + f->name;
      if (StartsWith(long_form, partial)) add(long_form, f->usage);
      if (f->shorthand && partial.size() <= 2) {
        std::string short_form = std::string("-") + f->shorthand;
        if (StartsWith(short_form, partial) && partial != "--") add(short_form, f->usage);
      }
    }
  } else if (!cmd.children().empty()) {
    for (Command* c : cmd.SortedChildren()) {
      if (!c->IsAvailable() && c->Name() != "help") continue;
      if (StartsWith(c->Name(), partial)) add(c->Name(), c->info().short_help);
    }
  } else if (cmd.Name() == "help" && cmd.parent() == &root) {
    // help takes a command path: offer the commands below the words so far.
    Command& below = *FindCommand(root, target.args).command;
    for (Command* c : below.SortedChildren()) {
      if (c->IsAvailable() && StartsWith(c->Name(), partial)) add(c->Name(), c->info().short_help);
    }
  } else {
    directive = CompleteValue(target, "", add);
  }
  out += ":" + std::to_string(directive) + "\n";
  Out(out);
}

// The bash script, with NAME standing for the program's name.
//
// Readline inserts what the function answers as it stands, so each answer
// is quoted here for the place it goes: after a quote the user left open,
// or into a bare word. A bare word needing quotes gets single quotes, so
// that the common start readline types for several answers can only end
// inside a quote, never halfway through an escape. The words typed so far
// are read back the same way (quotes and backslashes removed, nothing
// expanded) before they reach the program.
//
// Bash splits words at the characters of COMP_WORDBREAKS, '=' and ':'
// among them. The words are joined again where the line has no blank
// between them, so "--profile=work" reaches the program as one flag; the
// answers are then cut back to the part bash is replacing, which is $2.
constexpr std::string_view kBashScript = R"(# bash completion for NAME
# Sets _NAME_word to the text of word $1 as the shell reads it, and
# _NAME_quote to the quote left open at its end, if any. Nothing is expanded.
__NAME_dequote() {
    local w=$1 c i=0
    _NAME_word= _NAME_quote=
    while (( i < ${#w} )); do
        c=${w:i:1}
        i=$((i + 1))
        case $_NAME_quote in
        \') if [[ $c == \' ]]; then _NAME_quote=; else _NAME_word+=$c; fi ;;
        \") if [[ $c == \" ]]; then
                _NAME_quote=
            elif [[ $c == \\ && ${w:i:1} == [\$\`\"\\] ]]; then
                _NAME_word+=${w:i:1}
                i=$((i + 1))
            else
                _NAME_word+=$c
            fi ;;
        *)  if [[ $c == \\ ]]; then
                _NAME_word+=${w:i:1}
                i=$((i + 1))
            elif [[ $c == [\'\"] ]]; then
                _NAME_quote=$c
            elif [[ $c != \$ || ${w:i:1} != [\'\"] ]]; then
                _NAME_word+=$c
            fi ;;
        esac
    done
}
# Sets _NAME_word to $1 quoted for a word where quote $2 is open ('', ' or ").
__NAME_quote() {
    case $2 in
    \') _NAME_word=${1//\'/"'\''"} ;;
    \") _NAME_word=${1//\\/"\\\\"}
        _NAME_word=${_NAME_word//\"/"\\\""}
        _NAME_word=${_NAME_word//\$/"\\\$"}
        _NAME_word=${_NAME_word//\`/"\\\`"}
        # History expansion happens inside double quotes too.
        _NAME_word=${_NAME_word//!/"\"\\!\""} ;;
    *)  if [[ $1 == *[![:alnum:]_./,:@%+=-]* ]]; then
            _NAME_word="'${1//\'/"'\''"}'"
        else
            _NAME_word=$1
        fi ;;
    esac
}
_NAME_complete() {
    local -a words=() args=()
    local rest=${COMP_LINE:0:COMP_POINT} word prefix quote out line directive i
    local _NAME_word _NAME_quote
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        if (( i > 0 )) && [[ $rest != [[:space:]]* ]]; then
            words[${#words[@]}-1]+=$word
        else
            words+=("$word")
        fi
        rest=${rest#"${rest%%[![:space:]]*}"}
        rest=${rest#"$word"}
    done
    for word in "${words[@]}"; do
        __NAME_dequote "$word"
        args+=("$_NAME_word")
    done
    __NAME_dequote "${words[${#words[@]}-1]%"$2"}"
    prefix=$_NAME_word quote=$_NAME_quote
    out=$("${args[0]}" REQUEST "${args[@]:1}" 2>/dev/null) || return
    directive=${out##*:}
    out=${out%:*}
    COMPREPLY=()
    while IFS= read -r line; do
        line=${line%%$'\t'*}
        [[ -n $line && $line == "$prefix"* ]] || continue
        __NAME_quote "${line#"$prefix"}" "$quote"
        COMPREPLY+=("$_NAME_word")
    done <<< "$out"
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then
        compopt -o default 2>/dev/null
    fi
}
complete -o nosort -F _NAME_complete NAME 2>/dev/null || complete -F _NAME_complete NAME
)";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string BashScript(const std::string& name, Descriptions descriptions) {
  std::string script =
      ReplaceAll(std::string(kBashScript), "REQUEST",
                 descriptions == Descriptions::kShown ? "__complete" : "__completeNoDesc");
  return ReplaceAll(std::move(script), "NAME", name);
}

std::string ZshScript(const std::string& name, Descriptions descriptions) {
  std::string request = descriptions == Descriptions::kShown ? "__complete" : "__completeNoDesc";
  return "#compdef " + name +
         "\n"
         "# zsh completion for " +
         name +
         "\n"
         "_" +
         name +
         "() {\n"
         "    local -a lines candidates\n"
         "    local out directive line value desc\n"
         "    out=$(\"${(Q)words[1]}\" " +
         request +
         " \"${(@Q)words[2,CURRENT-1]}\" \"${(Q)PREFIX}\" 2>/dev/null) || return 1\n"
         "    lines=(\"${(@f)out}\")\n"
         "    directive=${${lines[-1]}#:}\n"
         "    lines=(\"${(@)lines[1,-2]}\")\n"
         "    for line in \"${lines[@]}\"; do\n"
         "        [[ -z $line ]] && continue\n"
         "        value=${line%%$'\\t'*}\n"
         "        desc=${line#*$'\\t'}\n"
         "        value=${value//:/\\\\:}\n"
         "        if [[ $desc != $line ]]; then candidates+=(\"$value:$desc\"); "
         "else candidates+=(\"$value\"); fi\n"
         "    done\n"
         "    if (( ${#candidates} > 0 )); then\n"
         "        _describe -t values '" +
         name +
         "' candidates\n"
         "    elif (( (directive & 4) == 0 )); then\n"
         "        _files\n"
         "    fi\n"
         "}\n"
         "if [[ \"${funcstack[1]}\" = \"_" +
         name +
         "\" ]]; then\n"
         "    _" +
         name +
         " \"$@\"\n"
         "else\n"
         "    compdef _" +
         name + " " + name +
         "\n"
         "fi\n";
}

std::string FishScript(const std::string& name, Descriptions descriptions) {
  std::string request = descriptions == Descriptions::kShown ? "__complete" : "__completeNoDesc";
  return "# fish completion for " + name +
         "\n"
         "function __" +
         name +
         "_complete\n"
         "    set -l words (commandline -opc)\n"
         "    set -l current (commandline -ct | string unescape)\n"
         "    set -l out ($words[1] " +
         request +
         " $words[2..-1] \"$current\" 2>/dev/null)\n"
         "    or return\n"
         "    set -l directive (string replace -r '^:' '' -- $out[-1])\n"
         "    set -e out[-1]\n"
         "    if test (count $out) -eq 0; and test (math \"bitand($directive, 4)\") -eq 0\n"
         "        __fish_complete_path \"$current\"\n"
         "        return\n"
         "    end\n"
         "    printf '%s\\n' $out\n"
         "end\n"
         "complete -c " +
         name +
         " -e\n"
         "complete -c " +
         name + " -f -a '(__" + name + "_complete)'\n";
}

std::string PowerShellScript(const std::string& name, Descriptions descriptions) {
  std::string request = descriptions == Descriptions::kShown ? "__complete" : "__completeNoDesc";
  return "# powershell completion for " + name +
         "\n"
         "Register-ArgumentCompleter -CommandName '" +
         name +
         "' -Native -ScriptBlock {\n"
         "    param($WordToComplete, $CommandAst, $CursorPosition)\n"
         "    $words = @($CommandAst.CommandElements | Select-Object -Skip 1 | "
         "ForEach-Object { $_.ToString() })\n"
         "    if ($WordToComplete -ne '' -and $words.Count -gt 0) {\n"
         "        $words = @($words | Select-Object -SkipLast 1)\n"
         "    }\n"
         "    $out = @(& '" +
         name + "' " + request +
         " @words \"$WordToComplete\" 2>$null)\n"
         "    if ($out.Count -eq 0) { return }\n"
         "    $directive = 0\n"
         "    [void][int]::TryParse(($out[-1] -replace '^:', ''), [ref]$directive)\n"
         "    $values = @($out | Select-Object -SkipLast 1 | Where-Object { $_ -ne '' })\n"
         "    # Nothing to offer where no file is taken: one blank answer keeps\n"
         "    # PowerShell from offering the file names of the directory.\n"
         "    if ($values.Count -eq 0 -and ($directive -band 4)) {\n"
         "        return [System.Management.Automation.CompletionResult]::new("
         "' ', ' ', 'ParameterValue', ' ')\n"
         "    }\n"
         "    $values | ForEach-Object {\n"
         "        $parts = $_ -split \"`t\", 2\n"
         "        $desc = if ($parts.Count -gt 1) { $parts[1] } else { $parts[0] }\n"
         "        $text = $parts[0]\n"
         "        # The text goes into the line as it stands: quote what PowerShell\n"
         "        # would parse, doubling the quotes it takes for single quotes.\n"
         "        if ($text -match '[^\\w./:=+-]') {\n"
         "            $text = \"'\" + ($text -replace \"['\\u2018\\u2019\\u201A\\u201B]\", "
         "'$0$0') + \"'\"\n"
         "        }\n"
         "        [System.Management.Automation.CompletionResult]::new("
         "$text, $parts[0], 'ParameterValue', $desc)\n"
         "    }\n"
         "}\n";
}

using ScriptFn = std::string (*)(const std::string&, Descriptions);

void AddShell(Command& completion, const std::string& shell, ScriptFn script,
              const std::string& long_help) {
  Command& root = completion.Root();
  Command& cmd = completion.Add(
      {.use = shell,
       .short_help = "Generate the autocompletion script for " + shell,
       .long_help = long_help,
       .args = NoArgs()},
      [&root, script](Command& self, const Args&) {
        Out(script(root.Name(), self.GetBool("no-descriptions") ? Descriptions::kOmitted
                                                                : Descriptions::kShown));
      });
  cmd.Bool("no-descriptions", 0, false, "disable completion descriptions");
}

}  // namespace

void SetValueCompleter(ValueCompleter completer) { Completer() = std::move(completer); }

void AddBuiltinCommands(Command& root) {
  AddHelpCommand(root);
  const std::string name = root.Name();
  Command& completion = root.Add(
      {.use = "completion",
       .short_help = "Generate the autocompletion script for the specified shell",
       .long_help = "Generate the autocompletion script for " + name +
                    " for the specified shell.\n"
                    "See each sub-command's help for details on how to use the generated script.\n",
       .args = NoArgs()});
  AddShell(completion, "bash", BashScript,
           "Generate the autocompletion script for the bash shell.\n\n"
           "This script depends on the 'bash-completion' package.\n\n"
           "To load completions in your current shell session:\n\n"
           "\tsource <(" +
               name +
               " completion bash)\n\n"
               "To load completions for every new session, execute once:\n\n"
               "\t" +
               name + " completion bash > /etc/bash_completion.d/" + name +
               "\n\n"
               "You will need to start a new shell for this setup to take effect.\n");
  AddShell(completion, "zsh", ZshScript,
           "Generate the autocompletion script for the zsh shell.\n\n"
           "To load completions in your current shell session:\n\n"
           "\tsource <(" +
               name +
               " completion zsh)\n\n"
               "To load completions for every new session, execute once:\n\n"
               "\t" +
               name + " completion zsh > \"${fpath[1]}/_" + name +
               "\"\n\n"
               "You will need to start a new shell for this setup to take effect.\n");
  AddShell(completion, "fish", FishScript,
           "Generate the autocompletion script for the fish shell.\n\n"
           "To load completions in your current shell session:\n\n"
           "\t" +
               name +
               " completion fish | source\n\n"
               "To load completions for every new session, execute once:\n\n"
               "\t" +
               name + " completion fish > ~/.config/fish/completions/" + name +
               ".fish\n\n"
               "You will need to start a new shell for this setup to take effect.\n");
  AddShell(completion, "powershell", PowerShellScript,
           "Generate the autocompletion script for powershell.\n\n"
           "To load completions in your current shell session:\n\n"
           "\t" +
               name +
               " completion powershell | Out-String | Invoke-Expression\n\n"
               "To load completions for every new session, add the output of the above command\n"
               "to your powershell profile.\n");

  // The scripts call back into these with the words typed so far.
  root.Add({.use = "__complete [command-line]",
            .short_help = "Request shell completion choices for the specified command-line",
            .hidden = true,
            .disable_flag_parsing = true},
           [&root](Command&, const Args& args) { Complete(root, args, Descriptions::kShown); });
  root.Add({.use = "__completeNoDesc [command-line]",
            .short_help = "Request shell completion choices for the specified command-line",
            .hidden = true,
            .disable_flag_parsing = true},
           [&root](Command&, const Args& args) { Complete(root, args, Descriptions::kOmitted); });
}

}  // namespace zori::cli
