/*
 * Measures the process's resident size from its /proc statm file and judges it against the cap and
 * the warning threshold. measure holds the snapshot lock for a whole measurement: it reads the
 * size, gives back kept scratch blocks and reads again when the first figure would cross, stores
 * the size, then refuses or counts a threshold crossing. update_memory_usage and measure_work
 * differ only in the refusal rule they pass in. The free functions route row, step and statement
 * checks through the calling thread's monitor slot, some of them sampled.
 */
#include "lib/resource_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/thread_slots.h"
#include "table/utils/console.h"
#include "table/utils/random.h"
#include "table/utils/scratch_blocks.h"

namespace vv {
namespace {

// The largest cap in megabytes whose shift by 20 still fits in 64 bits; the constructor saturates
// any larger cap to UINT64_MAX bytes.
constexpr uint64_t kLargestCapMb = UINT64_MAX >> 20;

// The resident set size of the process in bytes, from /proc/<pid>/statm
// (resident pages, the second field); none when it cannot be read. The file
// is opened once and kept open in `fd` (-1 until then): reading it again from
// offset 0 gives fresh figures, at a quarter of the cost of opening it each
// time, which matters now that every SQL INSERT statement measures.
std::optional<uint64_t> resident_bytes(int pid, int& fd) {
  if (fd < 0) {
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
  }
  char buffer[256];
  ssize_t length;
  do {
    length = ::pread(fd, buffer, sizeof buffer, 0);
  } while (length < 0 && errno == EINTR);
  // A failed or empty read closes the file and resets `fd`, so the next measurement opens it
  // again.
  if (length <= 0) {
    ::close(fd);
    fd = -1;
    return std::nullopt;
  }
  const char* end = buffer + length;
  // The resident pages follow the first space: for "5000 1200 ..." this parses 1200, which with
  // 4096-byte pages gives 4915200 bytes.
  const char* p = std::find(static_cast<const char*>(buffer), end, ' ');
  if (p == end) return std::nullopt;
  uint64_t pages = 0;
  const auto parsed = std::from_chars(p + 1, end, pages);
  if (parsed.ec != std::errc()) return std::nullopt;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

uint64_t memory_percentage(double part, double whole) {
  const double value = part / whole * 100.0;
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return 4294967295;
  return static_cast<uint64_t>(value);
}

ResourceMonitor::ResourceMonitor(uint64_t memory_cap_mb)
    : snapshot_(Snapshot{static_cast<int>(::getpid())}),
      cap_bytes_(memory_cap_mb > kLargestCapMb ? UINT64_MAX : memory_cap_mb << 20),
      threshold_bytes_(static_cast<uint64_t>(static_cast<double>(cap_bytes_) * 0.8)) {}

ResourceMonitor::~ResourceMonitor() {
  const int fd = snapshot_.lock()->statm_fd;
  if (fd >= 0) ::close(fd);
}

uint64_t ResourceMonitor::last_measured_bytes() const { return snapshot_.lock()->last_measured_bytes; }

template <class Refuses>
MemoryVerdict ResourceMonitor::measure(uint64_t planned, WarningAllowance* allowance, Refuses&& refuses) {
  auto snapshot = snapshot_.lock();
  std::optional<uint64_t> size = resident_bytes(snapshot->pid, snapshot->statm_fd);
  // An unreadable size returns the last stored figure with no refusal and no warning, and leaves
  // that figure as it was.
  if (!size) return {snapshot->last_measured_bytes, std::nullopt};
  // Scratch blocks kept for reuse are resident but free: a refusal or a
  // warning counts only what remains once they are given back.
  const auto crossing = [&] { return *size > threshold_bytes() || refuses(*size); };
  // The scratch is given back and the size read again only when the first figure crosses and some
  // bytes were actually released; if the second read fails, the first figure stands.
  if (crossing() && release_kept_scratch(true) > 0) {
    if (const std::optional<uint64_t> again = resident_bytes(snapshot->pid, snapshot->statm_fd)) size = again;
  }
  snapshot->last_measured_bytes = *size;
  const auto usage = [&] {
    return "Memory limit exceeded: using " + std::to_string(to_megabytes(*size)) + "MB of " +
           std::to_string(to_megabytes(cap_bytes_)) + "MB cap";
  };
  // Refusal is tested before the threshold, so a refused measurement counts no crossing; a size
  // already past the cap gets the plain text, while a refusal due only to `planned` names the
  // bytes still needed.
  if (refuses(*size)) {
    if (*size > cap_bytes_) return {*size, usage()};
    return {*size, usage() + ", " + std::to_string(to_megabytes(planned)) + "MB more needed"};
  }
  if (*size > threshold_bytes()) {
    const bool allowed = !allowance || !allowance->spent;
    // Every crossing advances the shared counter, even one whose line the allowance blocks, so
    // counts 0, 10, 20, ... (crossings 1, 11, 21) across all callers are the ones that may print.
    if (over_threshold_count_.fetch_add(1) % 10 == 0 && allowed) {
      if (allowance) allowance->spent = true;
      write_stderr_line("WARNING: Memory usage at " + std::to_string(to_megabytes(*size)) + "MB of " +
                        std::to_string(to_megabytes(cap_bytes_)) + "MB cap (" +
                        std::to_string(memory_percentage(static_cast<double>(*size), static_cast<double>(cap_bytes_))) +
                        "%)");
    }
  }
  return {*size, std::nullopt};
}

std::expected<uint64_t, std::string> ResourceMonitor::update_memory_usage(uint64_t planned,
                                                                          WarningAllowance* allowance) {
  MemoryVerdict verdict =
      measure(planned, allowance, [&](uint64_t size) { return size > cap_bytes_ || planned > cap_bytes_ - size; });
  if (verdict.refusal) return std::unexpected(std::move(*verdict.refusal));
  return verdict.resident;
}

MemoryVerdict ResourceMonitor::measure_work(const MemoryAsk& ask, WarningAllowance* allowance) {
  return measure(ask.planned, allowance, [&](uint64_t size) { return memory_refuses(size, cap_bytes_, ask); });
}

namespace {

// Whether a draw picks its row for a measurement.
bool sampled(uint64_t draw) {
  // The top 53 bits of the draw scaled into [0, 1); the open interval (0.1, 0.101) is 0.001 wide,
  // about one draw in a thousand.
  const double x = static_cast<double>(draw >> 11) * 0x1.0p-53;
  return x > 0.1 && x < 0.101;
}

// A measurement through the calling thread's monitor, if it has one, with
// `planned` bytes still to be stored.
std::expected<void, std::string> measure_for_thread(WarningAllowance* allowance, uint64_t planned) {
  const auto slot = CurrentResourceMonitor::read();
  if (!slot.get()) return {};
  auto measured = slot.get()->update_memory_usage(planned, allowance);
  // The prefix is added here, so the full text reads "Memory limit exceeded: Memory limit
  // exceeded: using ...".
  if (!measured) return std::unexpected("Memory limit exceeded: " + measured.error());
  return {};
}

}  // namespace

std::optional<SampledFailure> check_rows_sampled(WarningAllowance* allowance, size_t rows, uint64_t row_bytes,
                                                 uint64_t base) {
  constexpr size_t kStretch = 4096;
  std::array<uint64_t, kStretch> draws;
  // Draws come in stretches of up to 4096 from one fill; row 5000 with row_bytes 100 and base 0
  // plans 500000 bytes.
  for (size_t first = 0; first < rows; first += kStretch) {
    const size_t count = std::min(kStretch, rows - first);
    random::fill(std::span(draws.data(), count));
    for (size_t k = 0; k < count; ++k) {
      if (!sampled(draws[k])) continue;
      const size_t row = first + k;
      auto measured = measure_for_thread(allowance, base + row * row_bytes);
      if (!measured) return SampledFailure{row, std::move(measured.error())};
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> check_resources_sampled(WarningAllowance* allowance, uint64_t planned) {
  // The draw is taken even on a thread with no monitor; only a picked call reads the slot.
  if (!sampled(random::next_u64())) return {};
  return measure_for_thread(allowance, planned);
}

std::expected<void, std::string> check_resources_planned(WarningAllowance* allowance, uint64_t planned) {
  return measure_for_thread(allowance, planned);
}

// No allowance is passed, so each statement's crossing may print under the shared one-in-ten
// rhythm.
std::expected<void, std::string> check_resources_for_statement() { return measure_for_thread(nullptr, 0); }

}  // namespace vv
