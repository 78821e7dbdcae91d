#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace qg::test {

// While it lives (or until restore()), the process cannot open another descriptor: the soft
// RLIMIT_NOFILE sits at the lowest free number. For the paths that must fail cleanly when the
// process runs out. Header-only, so the Qt suites can use it without the test kit.
class NoNewDescriptors
{
  public:
    NoNewDescriptors()
    {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        rlimit tight = saved_;
        // New descriptors take the lowest free number, which must stay under the limit.
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~NoNewDescriptors() { restore(); }
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

    bool active() const noexcept { return active_; }
    void restore()
    {
        if (active_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
        active_ = false;
    }

  private:
    rlimit saved_{};
    bool active_ = false;
};

} // namespace qg::test
