// The filter's cases, shared by its own test and by the test that asks Go's regexp the same
// questions.
#pragma once

#include <string>

namespace qn::agents::queryagent::filter::pattern {

using namespace std::string_literals;

struct Case {
  const char* white;
  const char* black;
  std::string text;
  bool want;
};

inline const Case kCases[] = {
    {"", "", "anything at all", true},
    {"", "", "", true},
    {"^select", "", "select 1", true},
    {"^select", "", "update t set a=1", false},
    {"", "audit_log", "select * from audit_log", false},
    {"", "audit_log", "select * from users", true},
    {"select", "select", "select 1", false},
    {"select", "select", "update t", false},
    {"users", "", "SELECT * FROM users WHERE id=?", true},
    {"users", "", "", false},
    // Bytes that begin no valid UTF-8 sequence read as U+FFFD, so "." and classes match them.
    {"", "password.*=", "update u set password\xff= 'x'"s, false},
    {"", "password.*=", "update u set \xffpassword='x'"s, false},
    {"", "password[^a-z]=", "password\xff="s, false},
    {"", "password.=", "password\xe2\x82="s, true},       // a cut sequence is two bytes
    {"", "password..=", "password\xe2\x82="s, false},     // ... each one U+FFFD
    {"", "password.=", "password\xe2\x82\xac="s, false},  // a whole one is one character
    {"", "password.=", "password\xc0\xaf="s, true},       // an overlong "/" is two bytes
    {"", "password..=", "password\xc0\xaf="s, false},
    {"", "password...=", "password\xed\xa0\x80="s, false},     // an encoded surrogate: three
    {"", "password...=", "password\xf4\x90\x80\x80="s, true},  // past U+10FFFF: four
    {"", "password....=", "password\xf4\x90\x80\x80="s, false},
    {"", "\\x{FFFD}", "a\xff"s, false},
    {"", "\\x{FFFD}", "a\xef\xbf\xbd"s, false},
    {"", "\\x{FFFD}", "a\xc3\xa9"s, true},
    {"secret", "", "\xfe secret \xff"s, true},
    {"^.{3}$", "", "\xff\xfe\xfd"s, true},
    {"", "é", "caf\xc3\xa9 \xff"s, false},
    // NUL is an ordinary byte.
    {"", "a.b", "a\0b"s, false},
    {"", "a\\x00b", "xa\0b"s, false},
    {"^a$", "", "a\0"s, false},
    // Case folding, word boundaries, and anchors at a newline (which bind at the text's ends
    // unless multi-line mode is asked for).
    {"", "(?i)AUDIT_LOG", "select * from Audit_Log", false},
    {"", "(?i)straße", "STRASSE", true},
    {"", "(?i)k", "\xe2\x84\xaa"s, false},  // KELVIN SIGN folds to k
    {"", "\\baudit\\b", "select * from audit_log", true},
    {"", "\\baudit\\b", "select audit from t", false},
    {"", "\\bé", "café"s, false},  // \b is ASCII: "f" is a word byte, "é" is not
    {"", "\\bé", " é"s, true},
    {"^select", "", "\nselect 1", false},
    {"(?m)^select", "", "\nselect 1", true},
    {"1$", "", "select 1\n", false},
    {"(?m)1$", "", "select 1\nfrom", true},
    {"(?s)select.1", "", "select\n1", true},
    {"select.1", "", "select\n1", false},
    {"\\Aselect 1\\z", "", "select 1", true},
};

}  // namespace qn::agents::queryagent::filter::pattern
