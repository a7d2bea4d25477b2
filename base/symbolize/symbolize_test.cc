/*
 * Checks that Symbolizer names the test binary's own functions and a C library function with
 * correct offsets, that addresses in no loaded object get no name, and that two Symbolizers alive
 * at once answer alike.
 */
#include "base/symbolize/symbolize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace qn {
// Kept out of line so that their addresses are their own code.
__attribute__((noinline)) int namedHere(int x) { return x * 3 + 1; }

namespace {
// Internal linkage: its name can come only from the program's symbol table.
__attribute__((noinline)) int localHere(int x) { return x * 5 + 2; }

uintptr_t addr(auto* f) { return reinterpret_cast<uintptr_t>(f); }

TEST(Symbolizer, NamesTheProgramsOwnFunctionsAndLibraryFunctions) {
  // Calling both keeps them used; 4 + 7 = 11 confirms they ran.
  ASSERT_EQ(namedHere(1) + localHere(1), 11);
  Symbolizer sym;
  struct Case {
    const char* what;
    uintptr_t pc;
    const char* name_has;  // part of the mangled name
    uintptr_t offset;
  } cases[] = {
      {"external function, first byte", addr(&namedHere), "namedHere", 0},
      {"external function, inside", addr(&namedHere) + 1, "namedHere", 1},
      {"internal function", addr(&localHere), "localHere", 0},
      {"shared library (libc)", addr(&::getpid), "getpid", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = sym.Lookup(c.pc);
    // Matched by substring because the names are mangled.
    EXPECT_NE(std::string(s.name).find(c.name_has), std::string::npos) << s.name;
    EXPECT_EQ(s.offset, c.offset);
    // Every case lies in a loaded object, so a path is expected.
    ASSERT_NE(s.file, nullptr);
  }
}

TEST(Symbolizer, AddressesOutsideAnyObjectStayUnnamed) {
  Symbolizer sym;
  int on_stack = 0;
  // Zero, one and a stack address lie in no loaded object, so dladdr fails and the name stays
  // empty.
  for (uintptr_t pc : {uintptr_t{0}, uintptr_t{1}, reinterpret_cast<uintptr_t>(&on_stack)}) {
    auto s = sym.Lookup(pc);
    EXPECT_TRUE(s.name.empty()) << s.name;
  }
}

TEST(Symbolizer, ManyAtOnceAreIndependent) {
  Symbolizer a;
  std::string first(a.Lookup(addr(&namedHere)).name);
  {
    Symbolizer b;
    EXPECT_EQ(b.Lookup(addr(&namedHere)).name, first);
  }
  // a still answers after b's destructor unmapped b's own mapping.
  EXPECT_EQ(a.Lookup(addr(&namedHere)).name, first);
}

}  // namespace
}  // namespace qn
