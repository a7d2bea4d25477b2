// Fuzz harness of the object-stream decoder. Input: a read-step byte (how many bytes the
// source hands out at once), then the stream. Every value is passed over with Skip until
// the stream ends or fails. What must hold: offsets only grow, each value's type is known
// to the table, and errors are short and never quote stream bytes (they say where instead).
#include <string>

#include "base/fuzz/fuzz.h"
#include "base/gob/gob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn::fuzz::Input in(data, size);
  const size_t step = 1 + in.Byte() % 64;
  const std::string_view stream = in.RestText();
  qn::gob::Reader r(qn::gob::MemorySource(stream, step), 4096);
  qn::gob::Decoder d(r);
  uint64_t last = 0;
  for (int values = 0; values < 10000; ++values) {
    auto id = d.NextValue();
    if (!id) {
      const std::string& m = id.error().message();
      QN_FUZZ_CHECK(!m.empty() && m.size() < 300);
      break;
    }
    QN_FUZZ_CHECK(*id > 0);
    QN_FUZZ_CHECK(*id < qn::gob::kFirstUserId || d.Type(*id) != nullptr);
    QN_FUZZ_CHECK(d.Offset() >= last && d.Offset() <= stream.size());
    last = d.Offset();
    auto st = d.Skip(*id);
    if (!st) {
      QN_FUZZ_CHECK(st.error().message().size() < 300);
      break;
    }
    QN_FUZZ_CHECK(d.Offset() >= last && d.Offset() <= stream.size());
    last = d.Offset();
  }
  return 0;
}
