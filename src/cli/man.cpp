#include "cli/man.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"

namespace zori::cli {
namespace {

// The code point of the UTF-8 sequence at s[i], advancing i past it; a
// malformed sequence stands for one U+FFFD and consumes one byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  Utf8Step step = DecodeUtf8(p, p + (s.size() - i));
  i += static_cast<size_t>(step.length);
  return step.valid ? step.code_point : 0xFFFD;
}

const std::string& HelpOf(const Command& cmd) {
  return cmd.info().long_help.empty() ? cmd.info().short_help : cmd.info().long_help;
}

// Help text as roff. Lines are filled into paragraphs, a blank line starts
// a new one, and indented lines are examples that keep their line breaks.
std::string Paragraphs(std::string_view text) {
  std::string out;
  bool in_example = false;
  bool new_paragraph = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line(TrimRight(text.substr(0, end), " \t\r"));
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    if (line.empty()) {
      new_paragraph = true;
      continue;
    }
    bool example = line[0] == ' ' || line[0] == '\t';
    if (in_example && (!example || new_paragraph)) {
      out += ".fi\n.RE\n";
      in_example = false;
    }
    if (new_paragraph && !out.empty()) out += ".PP\n";
    new_paragraph = false;
    if (example && !in_example) {
      out += ".RS 4\n.nf\n";
      in_example = true;
    }
    out += RoffEscape(TrimLeft(line)) + "\n";
  }
  if (in_example) out += ".fi\n.RE\n";
  return out;
}

// One tagged paragraph per flag, by name, as help lists them:
// "-n, --limit int" and its usage with the default.
std::string FlagList(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::string out;
  for (Flag* f : flags) {
    if (f->hidden) continue;
    FlagHelp help = DescribeFlag(*f);
    out += ".TP\n";
    if (f->shorthand) out += "\\fB\\-" + RoffEscape(std::string(1, f->shorthand)) + "\\fR, ";
    out += "\\fB\\-\\-" + RoffEscape(f->name) + "\\fR";
    if (!help.value_name.empty()) out += " \\fI" + RoffEscape(help.value_name) + "\\fR";
    out += "\n" + RoffEscape(help.text) + "\n";
  }
  return out;
}

// The usage lines of `cmd` as its help prints them, command path in bold.
std::string Synopsis(Command& cmd) {
  std::string path = cmd.CommandPath();
  auto line = [&](const std::string& use) {
    return "\\fB" + RoffEscape(path) + "\\fR" + RoffEscape(use.substr(path.size())) + "\n";
  };
  std::string out = ".nf\n";
  if (cmd.Runnable()) out += line(cmd.UseLine());
  if (cmd.HasAvailableSubCommands()) out += line(path + " [command]");
  return out + ".fi\n";
}

std::string Header(const std::string& name, const std::string& version,
                   const std::string& summary) {
  return ".TH \"" + RoffEscape(UpperAscii(name)) + "\" \"1\" \"\" \"" + RoffEscape(version) +
         "\" \"User Commands\"\n"
         // Names and flags read better unbroken: no hyphenation, ragged right.
         ".nh\n.ad l\n"
         ".SH NAME\n" +
         RoffEscape(name) + " \\- " + RoffEscape(summary) + "\n";
}

std::string PageName(Command& top) { return top.Root().Name() + "-" + top.Name(); }

std::vector<Command*> VisibleChildren(const Command& cmd) {
  std::vector<Command*> out;
  for (Command* c : cmd.SortedChildren()) {
    if (c->IsAvailable()) out.push_back(c);
  }
  return out;
}

// Every visible command below `cmd`, parents before their children.
void Descendants(const Command& cmd, std::vector<Command*>& out) {
  for (Command* c : VisibleChildren(cmd)) {
    out.push_back(c);
    Descendants(*c, out);
  }
}

std::string SeeAlso(const std::vector<std::string>& pages) {
  std::string out = ".SH \"SEE ALSO\"\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    out += ".BR " + RoffEscape(pages[i]) + " (1)" + (i + 1 < pages.size() ? "," : "") + "\n";
  }
  return out;
}

std::string Sections(const std::vector<ManSection>& sections) {
  std::string out;
  for (const ManSection& s : sections) {
    out += ".SH \"" + RoffEscape(UpperAscii(s.title)) + "\"\n";
    for (const auto& [first, second] : s.items) {
      if (s.style == ManSection::Style::kTerms) {
        out += ".TP\n\\fB" + RoffEscape(first) + "\\fR\n" + RoffEscape(second) + "\n";
      } else {
        // The sentence, then the command as typed, on a line of its own;
        // without a sentence the command joins the one above it.
        if (!first.empty()) out += ".PP\n" + RoffEscape(first) + "\n.PP\n";
        out += ".RS 4\n.nf\n\\fB" + RoffEscape(second) + "\\fR\n.fi\n.RE\n";
      }
    }
  }
  return out;
}

ManPage RootPage(Command& root, const std::string& version) {
  std::string name = root.Name();
  std::string out = Header(name, version, root.info().short_help);
  out += ".SH SYNOPSIS\n" + Synopsis(root);
  out += ".SH DESCRIPTION\n" + Paragraphs(HelpOf(root));
  out += ".PP\nEach command has its own page, named after it.\n";
  out += ".SH COMMANDS\n";
  std::vector<std::string> pages;
  for (Command* c : VisibleChildren(root)) {
    pages.push_back(PageName(*c));
    out +=
        ".TP\n.BR " + RoffEscape(PageName(*c)) + " (1)\n" + RoffEscape(c->info().short_help) + "\n";
  }
  out += ".SH OPTIONS\n" + FlagList(root.LocalFlags());
  out += Sections(root.man_sections());
  out += SeeAlso(pages);
  return {name + ".1", std::move(out)};
}

ManPage CommandPage(Command& top, const std::string& version) {
  std::string name = PageName(top);
  std::string out = Header(name, version, top.info().short_help);
  out += ".SH SYNOPSIS\n" + Synopsis(top);
  out += ".SH DESCRIPTION\n" + Paragraphs(HelpOf(top));

  std::vector<Flag*> page_flags = top.AllFlags();
  std::set<const Flag*> shown(page_flags.begin(), page_flags.end());
  out += ".SH OPTIONS\n" + FlagList(top.LocalFlags());
  std::vector<Flag*> inherited = top.InheritedFlags();
  if (!inherited.empty()) out += ".SH \"GLOBAL OPTIONS\"\n" + FlagList(inherited);

  std::vector<Command*> commands;
  Descendants(top, commands);
  if (!commands.empty()) {
    // The flags every command on the page shares are listed once, above.
    std::string shared = "\\fB\\-h\\fR, \\fB\\-\\-help\\fR";
    for (Flag* f : top.LocalFlags()) {
      if (f->persistent && !f->hidden) shared += ", \\fB\\-\\-" + RoffEscape(f->name) + "\\fR";
    }
    out += ".SH COMMANDS\nBesides the options listed with it, each command accepts " + shared +
           (inherited.empty() ? "" : " and the global options") + ".\n";
  }
  for (Command* c : commands) {
    out += ".SS \"" + RoffEscape(c->CommandPath()) + "\"\n" + Synopsis(*c);
    out += ".PP\n" + Paragraphs(HelpOf(*c));
    std::vector<Flag*> own;
    for (Flag* f : c->AllFlags()) {
      if (f->name != "help" && !shown.contains(f)) own.push_back(f);
    }
    if (!own.empty()) out += ".PP\nOptions:\n.RS 4\n" + FlagList(own) + ".RE\n";
  }
  out += Sections(top.man_sections());
  out += SeeAlso({top.Root().Name()});
  return {name + ".1", std::move(out)};
}

}  // namespace

std::string RoffEscape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", NextCodePoint(text, i));
      out += buf;
      continue;
    }
    ++i;
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '"':
        out += "\\(dq";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '\t':
        out += ' ';
        break;
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  // A line that starts with a dot would be read as a request.
  if (!out.empty() && out[0] == '.') out.insert(0, "\\&");
  return out;
}

std::vector<ManPage> ManPages(Command& root, const std::string& version) {
  std::vector<ManPage> pages{RootPage(root, version)};
  for (Command* c : VisibleChildren(root)) pages.push_back(CommandPage(*c, version));
  return pages;
}

}  // namespace zori::cli
