/*
 * Turns command-line words into flag values and leftover positional arguments, and converts text
 * to booleans and integers. ParseFlags walks the words once and hands each flag word to a long or
 * a short parser, which looks the flag up in the command and calls its Set. Both parsers share the
 * walk's index by reference and move it on when a flag takes the next word as its value. The first
 * error ends the walk, and nothing here undoes the flags already set.
 */
#include "cli/parse.h"

#include <limits>
#include <string>

#include "base/quote.h"
#include "base/strings.h"

namespace zori::cli {
namespace {

// Whether '_' is used only between digits (or right after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' for none yet, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. An underscore passes only after '0', so "_1" and
  // "1__2" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", has no digit after it.
  return saw != '_';
}

}  // namespace

Expected<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail("strconv.ParseBool: parsing " + QuoteVisible(s) + ": invalid syntax");
}

Expected<int64_t> ParseInt(std::string_view text) {
  auto syntax = [&] {
    return Fail("strconv.ParseInt: parsing " + QuoteVisible(text) + ": invalid syntax");
  };
  auto range = [&] {
    return Fail("strconv.ParseInt: parsing " + QuoteVisible(text) + ": value out of range");
  };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    // The size test asks for something after the prefix. A bare "0x" falls through to octal, where
    // 'x' counts as digit 33 and is refused. A lone "0" also ends up there, leaves no digits and
    // yields 0.
    if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  (void)prefixed;
  bool underscores = false;
  uint64_t value = 0;
  // The magnitude is built unsigned because the negative range reaches one further:
  // 9223372036854775808 is out of range by itself but fits after a '-'.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  for (char c : s) {
    int digit;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z')
      digit = LowerAscii(c) - 'a' + 10;
    else
      return syntax();
    if (digit >= base) return syntax();
    // The scan goes on after an overflow, so a bad character further along still gives the syntax
    // error, which wins over the range error.
    if (overflow) continue;
    // Tested before multiplying, since the product could wrap past 64 bits and look small again.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) {
      overflow = true;
      continue;
    }
    value = value * base + digit;
    if (value > limit) overflow = true;
  }
  // Checks the whole text, not `s`: the prefix cut from `s` is what permits the underscore in
  // "0x_1".
  if (underscores && !UnderscoreOK(text)) return syntax();
  if (overflow) return range();
  // Unsigned subtraction wraps, so a magnitude of 2^63 becomes the lowest int64_t without a signed
  // negation that would overflow.
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

namespace {

std::string QuoteRune(char c) {
  if (c == '\'') return "'\\''";
  std::string q = QuoteVisible(std::string_view(&c, 1));
  // Swaps the first and last characters of the quoted form, its own quote marks, for single
  // quotes.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A long flag: "--name", "--name=value" or "--name value".
Expected<void> ParseLong(Command& cmd, const std::string& word, size_t& i, const Args& args) {
  std::string_view body = std::string_view(word).substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return Fail("bad flag syntax: " + word);
  }
  size_t eq = body.find('=');
  std::string name(body.substr(0, eq));
  Flag* flag = cmd.LookupFlag(name);
  if (!flag) return Fail("unknown flag: --" + name);
  std::string value;
  if (eq != std::string_view::npos) {
    // "--name=" sets an empty value and leaves the next word alone.
    value = std::string(body.substr(eq + 1));
  } else if (flag->type == FlagType::kBool) {
    // A bool flag does not take the next word: in "--name false" the "false" ends up positional,
    // and "--name=false" is needed to turn it off.
    value = "true";
  } else if (i + 1 < args.size()) {
    // The next word is taken even if it starts with '-'. Moving `i` keeps ParseFlags from reading
    // it again.
    value = args[++i];
  } else {
    return Fail("flag needs an argument: " + word);
  }
  if (auto ok = flag->Set(value); !ok) {
    std::string flag_name = flag->shorthand
                                ? std::string("-") + flag->shorthand + ", --" + flag->name
                                : "--" + flag->name;
    return Fail("invalid argument " + QuoteVisible(value) + " for " + QuoteVisible(flag_name) +
                " flag: " + ok.error().message);
  }
  return {};
}

// One or more short letters: "-v", "-n5", "-n=5", "-n 5", "-abc".
Expected<void> ParseShort(Command& cmd, const std::string& word, size_t& i, const Args& args) {
  std::string shorthands = word.substr(1);
  bool consumed_next = false;
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* flag = cmd.LookupShorthand(c);
    if (!flag) {
      return Fail("unknown shorthand flag: " + QuoteRune(c) + " in -" + shorthands);
    }
    std::string value;
    std::string rest;
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
    } else if (flag->type == FlagType::kBool) {
      value = "true";
      // Only a bool leaves letters for another round: with a and b bool, "-abn5" sets both and
      // then gives n the value "5".
      rest = shorthands.substr(1);
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
    } else if (i + 1 < args.size() && !consumed_next) {
      value = args[i + 1];
      consumed_next = true;
    } else {
      return Fail("flag needs an argument: " + QuoteRune(c) + " in -" + shorthands);
    }
    if (auto ok = flag->Set(value); !ok) {
      std::string flag_name = std::string("-") + flag->shorthand + ", --" + flag->name;
      return Fail("invalid argument " + QuoteVisible(value) + " for " + QuoteVisible(flag_name) +
                  " flag: " + ok.error().message);
    }
    shorthands = rest;
  }
  if (consumed_next) ++i;
  return {};
}

}  // namespace

Expected<Args> ParseFlags(Command& cmd, const Args& args) {
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A lone "-" and an empty word are positional.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word[1] == '-') {
      if (word.size() == 2) {
        // Whatever follows "--" is positional, even words that start with '-'; the "--" itself is
        // dropped.
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      ZORI_TRY(ParseLong(cmd, word, i, args));
    } else {
      ZORI_TRY(ParseShort(cmd, word, i, args));
    }
  }
  return positional;
}

}  // namespace zori::cli
