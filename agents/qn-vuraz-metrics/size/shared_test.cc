// The status poller and the size poller read through one Jolokia handle at the same time.
#include <gtest/gtest.h>

#include <thread>

#include "agents/qn-vuraz-metrics/size/size.h"
#include "agents/qn-vuraz-metrics/status/status.h"
#include "tests/sandboxnode/sandboxnode.h"

namespace qn::agents::qn_vuraz_metrics::size {
namespace {

using core::telemetry::Sample;
using namespace std::chrono_literals;

class SharedHandle : public tests::sandboxnode::HandleSuite {};

TEST_F(SharedHandle, BothPollersReadConcurrently) {
  auto status_state = checkin::Start("getStatus");
  auto size_state = checkin::Start("getSizeMetrics");
  constexpr size_t kTicks = 20;
  Chan<Sample> status_samples(400), size_samples(400);
  Chan<Time> status_ticks(0), size_ticks(0);
  // A poller that gives up closes its ticks, so the loop below is refused rather than
  // left waiting for a receiver that is gone.
  std::thread status_task([&] {
    status::getStatus(status_samples, status_ticks, *db_, nullptr, *status_state, 1);
    status_ticks.Close();
  });
  // The reads are timed on a clock that stands still: a slow node (a loaded machine, a
  // sanitizer build) would otherwise make the size poller downgrade and give up, which is
  // its own behaviour and not what this test is about.
  FakeClock clock;
  sizeSettings s;
  s.host_id = 1;
  s.interval = 1s;
  s.clock = &clock;
  std::thread size_task([&] {
    getSizeMetrics(size_samples, size_ticks, *db_, true, *size_state, s);
    size_ticks.Close();
  });
  // Each tick goes to both pollers before the next one.
  for (size_t i = 0; i < kTicks; ++i) {
    Time t(std::chrono::seconds(2000 + i));
    if (status_ticks.Send(t) != ChanStatus::kOk || size_ticks.Send(t) != ChanStatus::kOk) {
      ADD_FAILURE() << "a poller stopped before tick " << i;
      break;
    }
  }
  status_ticks.Close();
  size_ticks.Close();
  status_task.join();
  size_task.join();
  EXPECT_EQ(status_samples.Size(), kTicks);
  EXPECT_EQ(size_samples.Size(), kTicks);
  while (auto smp = size_samples.TryRecv())
    EXPECT_TRUE(smp->Points.count("host.dbs.shop?.total_length"));
  EXPECT_EQ(status_state->Get(), "OK");
  EXPECT_EQ(size_state->Get(), "OK");
}

}  // namespace
}  // namespace qn::agents::qn_vuraz_metrics::size
