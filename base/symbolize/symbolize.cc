/*
 * Names code addresses. The constructor finds where the loader placed the program by calling
 * dladdr on a function defined here. It then maps /proc/self/exe read-only, takes the load bias
 * from the first PT_LOAD segment, and copies the defined functions of the first fitting SHT_SYMTAB
 * into funcs_, sorted by start, with names pointing into the mapping. Lookup prefers dladdr's
 * answer and searches funcs_ only for addresses in the program itself. Every file offset goes
 * through at, and the mapping, with every name Lookup returns, lasts until the destructor unmaps
 * it.
 */
#include "base/symbolize/symbolize.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qn {

namespace {
// An address inside the program (this code is linked into it, never into a library).
void anchor() {}

// count Ts at off in the mapped file, or null when they do not fit in it or sit misaligned
// (the offsets come from the file; the mapping itself is page-aligned).
template <typename T>
const T* at(const void* base, size_t size, uint64_t off, uint64_t count = 1) {
  // The count is compared against the room left divided by the element size, which avoids a
  // multiplication that a huge count from the file could overflow. For example, size 100, off 96
  // and an 8-byte T leave room for 0 elements, so a count of 1 returns null.
  if (off > size || count > (size - off) / sizeof(T) || off % alignof(T) != 0) return nullptr;
  return reinterpret_cast<const T*>(static_cast<const char*>(base) + off);
}
}  // namespace

Symbolizer::Symbolizer() {
  Dl_info self{};
  // Without the program's base there is nothing to relate link-time addresses to, so funcs_ stays
  // empty and Lookup answers from dladdr alone.
  if (dladdr(reinterpret_cast<void*>(&anchor), &self) == 0 || self.dli_fbase == nullptr) return;
  exe_base_ = reinterpret_cast<uintptr_t>(self.dli_fbase);
  readOwnSymbols();
}

Symbolizer::~Symbolizer() {
  if (map_ != nullptr) ::munmap(const_cast<void*>(map_), map_size_);
}

void Symbolizer::readOwnSymbols() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* m = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  // The mapping outlives the closed descriptor. map_ is set only on success, so the destructor
  // unmaps only a real mapping.
  if (m == MAP_FAILED) return;
  map_ = m;
  map_size_ = static_cast<size_t>(st.st_size);

  const auto* eh = at<Elf64_Ehdr>(map_, map_size_, 0);
  // Only 64-bit ELF files whose header entry sizes match the native structs pass, so ph and sh
  // below can be indexed as plain arrays.
  if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shentsize != sizeof(Elf64_Shdr) ||
      eh->e_phentsize != sizeof(Elf64_Phdr))
    return;
  // The bias: the first loaded segment's page sits at the object's base.
  const auto* ph = at<Elf64_Phdr>(map_, map_size_, eh->e_phoff, eh->e_phnum);
  if (ph == nullptr) return;
  bool have_load = false;
  for (size_t i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    // A first PT_LOAD at p_vaddr 0 in a position-independent program gives a bias equal to the
    // base. One at 0x400000 in a program loaded at 0x400000 gives bias 0.
    uintptr_t page = ph[i].p_vaddr & ~(static_cast<uintptr_t>(::getpagesize()) - 1);
    exe_bias_ = exe_base_ - page;
    have_load = true;
    break;
  }
  if (!have_load) return;
  const auto* sh = at<Elf64_Shdr>(map_, map_size_, eh->e_shoff, eh->e_shnum);
  if (sh == nullptr) return;
  for (size_t i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_entsize != sizeof(Elf64_Sym) ||
        sh[i].sh_link >= eh->e_shnum)
      continue;
    const Elf64_Shdr& strs = sh[sh[i].sh_link];
    const auto* syms =
        at<Elf64_Sym>(map_, map_size_, sh[i].sh_offset, sh[i].sh_size / sizeof(Elf64_Sym));
    const char* str = at<char>(map_, map_size_, strs.sh_offset, strs.sh_size);
    // Unusable offsets end the scan here; later symbol tables are not tried.
    if (syms == nullptr || str == nullptr || strs.sh_size == 0) return;
    size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
    funcs_.reserve(n / 2);
    for (size_t k = 0; k < n; ++k) {
      const Elf64_Sym& s = syms[k];
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || s.st_value == 0 ||
          s.st_name == 0 || s.st_name >= strs.sh_size)
        continue;
      const char* name = str + s.st_name;
      // memchr searches only the bytes left after st_name, so a name must end inside the string
      // table or it is dropped.
      const void* end = std::memchr(name, '\0', strs.sh_size - s.st_name);
      if (end == nullptr) continue;
      funcs_.push_back({s.st_value, s.st_size, {name, static_cast<const char*>(end)}});
    }
    // Lookup's upper_bound relies on this order.
    std::sort(funcs_.begin(), funcs_.end(),
              [](const Func& a, const Func& b) { return a.start < b.start; });
    return;
  }
}

Symbolizer::Symbol Symbolizer::Lookup(uintptr_t pc) const {
  Symbol out;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) return out;
  out.file = info.dli_fname;
  uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  out.offset = pc - base;
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    out.name = info.dli_sname;
    out.offset = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
    return out;
  }
  // funcs_ describes only the program's own file, so addresses in other objects keep the
  // base-relative offset and no name.
  if (base != exe_base_ || funcs_.empty()) return out;
  // Converts to a link-time address: bias 0x555555554000 and pc 0x555555555189 give 0x1189.
  uintptr_t link = pc - exe_bias_;
  auto it = std::upper_bound(funcs_.begin(), funcs_.end(), link,
                             [](uintptr_t a, const Func& f) { return a < f.start; });
  // upper_bound found the first function starting after link, so the one before it is the last
  // starting at or below link. When link precedes every function, there is none.
  if (it == funcs_.begin()) return out;
  --it;
  // A symbol of unknown size names only its first byte.
  if (link - it->start >= std::max<uintptr_t>(it->size, 1)) return out;
  out.name = it->name;
  out.offset = link - it->start;
  return out;
}

}  // namespace qn
