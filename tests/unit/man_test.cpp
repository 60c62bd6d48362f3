#include "cli/man.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "commands/register.h"

namespace zori::cli {
namespace {

// The page as its reader sees the words: font changes and escapes undone,
// blanks collapsed, so help texts can be looked up whatever the line breaks.
std::string Plain(std::string_view roff) {
  static const std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\\fB", ""},  {"\\fI", ""},   {"\\fR", ""},    {"\\&", ""},    {"\\-", "-"},
      {"\\e", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\(ga", "`"},
  };
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < roff.size();) {
    bool matched = false;
    for (const auto& [from, to] : kEscapes) {
      if (roff.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        matched = true;
        blank = false;
        break;
      }
    }
    if (matched) continue;
    char c = roff[i++];
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!blank) out += ' ';
      blank = true;
    } else {
      out += c;
      blank = false;
    }
  }
  return out;
}

std::string Collapse(std::string_view text) { return Plain(RoffEscape(text)); }

void Visible(Command& cmd, std::vector<Command*>& out) {
  for (Command* c : cmd.SortedChildren()) {
    if (!c->IsAvailable()) continue;
    out.push_back(c);
    Visible(*c, out);
  }
}

// Against the live tree, so a page can never miss a command or flag that
// --help shows.
TEST(ManPages, DescribeEveryVisibleCommandOfTheTree) {
  auto root = commands::BuildRoot();
  std::map<std::string, std::string> pages;
  for (ManPage& p : ManPages(*root, "zori 1.2.3")) pages[p.file_name] = Plain(p.roff);

  std::set<std::string> want{"zori.1"};
  for (Command* top : root->SortedChildren()) {
    if (top->IsAvailable()) want.insert("zori-" + top->Name() + ".1");
  }
  std::set<std::string> got;
  for (auto& [name, text] : pages) got.insert(name);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(got.contains("zori-repo.1"));  // hidden group
  EXPECT_FALSE(got.contains("zori-help.1"));

  for (Command* top : root->SortedChildren()) {
    if (!top->IsAvailable()) continue;
    SCOPED_TRACE(top->Name());
    const std::string& page = pages["zori-" + top->Name() + ".1"];
    EXPECT_NE(
        pages["zori.1"].find("zori-" + top->Name() + " (1) " + Collapse(top->info().short_help)),
        std::string::npos);
    std::string title = "ZORI-" + top->Name();
    std::transform(title.begin(), title.end(), title.begin(), ::toupper);
    EXPECT_NE(page.find(".TH \"" + title + "\" \"1\""), std::string::npos) << page.substr(0, 80);
    EXPECT_NE(page.find("1.2.3"), std::string::npos);
    std::vector<Command*> commands{top};
    Visible(*top, commands);
    for (Command* c : commands) {
      SCOPED_TRACE(c->CommandPath());
      if (c->Runnable()) {
        EXPECT_NE(page.find(c->UseLine()), std::string::npos);
      }
      const std::string& help =
          c->info().long_help.empty() ? c->info().short_help : c->info().long_help;
      size_t start = 0;
      while (start < help.size()) {
        size_t end = std::min(help.find('\n', start), help.size());
        std::string line = Collapse(help.substr(start, end - start));
        if (!line.empty() && line.front() == ' ') line.erase(0, 1);
        if (!line.empty()) {
          EXPECT_NE(page.find(line), std::string::npos) << line;
        }
        start = end + 1;
      }
      for (Flag* f : c->AllFlags()) {
        if (f->hidden) continue;
        if (f->name == "help") continue;  // once per page: "help for <group>"
        std::string names =
            f->shorthand ? std::string("-") + f->shorthand + ", --" + f->name : "--" + f->name;
        FlagHelp help_line = DescribeFlag(*f);
        if (!help_line.value_name.empty()) names += " " + help_line.value_name;
        EXPECT_NE(page.find(names + " " + Collapse(help_line.text)), std::string::npos) << names;
      }
    }
  }
  for (auto& [name, text] : pages) {
    EXPECT_EQ(text.find("__complete"), std::string::npos) << name;
  }
}

TEST(ManPages, EscapeWhatRoffWouldReadAsMarkup) {
  struct Case {
    const char* text;
    const char* roff;
  } cases[] = {
      {"--limit", "\\-\\-limit"},
      {".qorvprofile here", "\\&.qorvprofile here"},
      {"a.b", "a.b"},
      {"C:\\dir", "C:\\edir"},
      {"'quoted' \"too\" `x`", "\\(aqquoted\\(aq \\(dqtoo\\(dq \\(gax\\(ga"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\\[u00E9] \\[u2014] \\[u1F600]"},
      {"bad \xFF byte \xC3", "bad \\[uFFFD] byte \\[uFFFD]"},
      // An overlong slash and an encoded surrogate are no characters.
      {"\xC0\xAF", "\\[uFFFD]\\[uFFFD]"},
      {"\xE0\x80\xAF", "\\[uFFFD]\\[uFFFD]\\[uFFFD]"},
      {"\xED\xA0\x80", "\\[uFFFD]\\[uFFFD]\\[uFFFD]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RoffEscape(c.text), c.roff);
  }
}

// Every line of a page that starts with a dot must be one of the requests
// the generator writes; help text must never turn into one.
TEST(ManPages, HelpTextNeverBecomesARequest) {
  Command root({.use = "app", .short_help = "The app"});
  Command& group = root.Add({.use = "grp", .short_help = ".hidden-looking short help"});
  Command& cmd =
      group.Add({.use = "run <x>",
                 .short_help = "Run",
                 .long_help = ".TH not a title\nfirst paragraph\n\n  .SH example line\n\tsecond\n\n"
                              "'single quote start\nlast"},
                [](Command&, const Args&) {});
  cmd.String("mode", 'm', ".x", "`how` it runs\n.SH in a flag");
  const std::set<std::string> kRequests{".TH", ".SH", ".SS", ".TP", ".PP", ".RS",
                                        ".RE", ".nf", ".fi", ".BR", ".nh", ".ad"};
  for (ManPage& page : ManPages(root, "app 1")) {
    SCOPED_TRACE(page.file_name);
    size_t start = 0;
    while (start < page.roff.size()) {
      size_t end = page.roff.find('\n', start);
      std::string line = page.roff.substr(start, end - start);
      if (line[0] == '.' || line[0] == '\'') {
        EXPECT_TRUE(kRequests.contains(line.substr(0, 3))) << line;
      }
      start = end + 1;
    }
  }
  std::string grp = ManPages(root, "app 1")[1].roff;
  EXPECT_NE(grp.find(".nf\n\\&.SH example line\nsecond\n.fi\n"), std::string::npos) << grp;
  EXPECT_NE(grp.find("\\fB\\-m\\fR, \\fB\\-\\-mode\\fR \\fIhow\\fR\nhow it runs .SH in a flag "
                     "(default \\(dq.x\\(dq)\n"),
            std::string::npos)
      << grp;
}

// A command's own sections close its page, after the generated part and
// before SEE ALSO; they go on no other page.
TEST(ManPages, SectionsCloseThePageOfTheirCommand) {
  Command root({.use = "app", .short_help = "The app"});
  root.SetManSections({{.title = "Files", .items = {{"~/.app", "Settings."}}}});
  Command& grp = root.Add({.use = "grp", .short_help = "Group"});
  grp.Add({.use = "run", .short_help = "Run"}, [](Command&, const Args&) {});
  grp.SetManSections({{.title = "Examples",
                       .items = {{"Run it:", "app grp run"}, {"", "app grp run --help"}},
                       .style = ManSection::Style::kExamples}});
  root.Add({.use = "other", .short_help = "Other"}, [](Command&, const Args&) {});
  std::vector<ManPage> pages = ManPages(root, "app 1");
  ASSERT_EQ(pages.size(), 3u);
  const std::string& app = pages[0].roff;
  const std::string& group = pages[1].roff;
  EXPECT_NE(app.find(".SH \"FILES\"\n.TP\n\\fB~/.app\\fR\nSettings.\n.SH \"SEE ALSO\"\n"),
            std::string::npos)
      << app;
  EXPECT_NE(group.find(".SH \"EXAMPLES\"\n.PP\nRun it:\n.PP\n.RS 4\n.nf\n\\fBapp grp run\\fR\n.fi\n"
                       ".RE\n.RS 4\n.nf\n\\fBapp grp run \\-\\-help\\fR\n.fi\n.RE\n"
                       ".SH \"SEE ALSO\"\n"),
            std::string::npos)
      << group;
  EXPECT_EQ(group.find("FILES"), std::string::npos);
  EXPECT_EQ(pages[2].roff.find("EXAMPLES"), std::string::npos);
}

}  // namespace
}  // namespace zori::cli
