// Names the function that holds a code address, for crash reports and profiles.
//
// dladdr answers for the shared libraries. The program itself exports no symbols (it is
// linked without --export-dynamic, which would keep every function alive and resident), so
// its own functions are looked up in its symbol table, read from /proc/self/exe while a
// Symbolizer lives: make one per report or profile and drop it afterwards, so that the file's
// pages are mapped only then. Without a symbol table (a stripped program) its addresses stay
// unnamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qn {

class Symbolizer {
 public:
  struct Symbol {
    std::string_view name;  // mangled; empty when unknown
    uintptr_t offset =
        0;  // pc minus the symbol's start (with a name), else minus the object's base
    const char* file = nullptr;  // the object's path as the loader knows it; null when unknown
  };

  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // Valid while this Symbolizer lives.
  Symbol Lookup(uintptr_t pc) const;

 private:
  struct Func {
    uintptr_t start;  // link-time address
    uintptr_t size;
    std::string_view name;
  };
  void readOwnSymbols();

  const void* map_ = nullptr;  // the program's file, read-only
  size_t map_size_ = 0;
  uintptr_t exe_base_ = 0;   // where the loader put the program's first page
  uintptr_t exe_bias_ = 0;   // run-time address minus link-time address
  std::vector<Func> funcs_;  // sorted by start
};

}  // namespace qn
