// A signal becomes a byte on a pipe, and the byte a close of the window on the UI thread.
#include "app/close_request.h"
#include "db/file_descriptor.h"
#include "db/system_error.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler may only write to a pipe: this is its end, or -1 when no request object exists.
std::atomic<int> gWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free write end");

extern "C" void onEndSignal(int)
{
    const int saved = errno;
    if (const int fd = gWriteEnd.load(); fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a request; nothing is lost by dropping this one.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

std::array<int, 2> makePipe()
{
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe for the end signals: " + db::systemMessage(errno));
    return ends;
}

} // namespace

struct CloseRequest::Handlers {
    Handlers() : Handlers(makePipe()) {}

    explicit Handlers(const std::array<int, 2>& ends) : readEnd(ends[0]), writeEnd(ends[1])
    {
        int expected = -1;
        if (!gWriteEnd.compare_exchange_strong(expected, writeEnd.get()))
            throw std::logic_error("only one CloseRequest at a time");

        sigset_t taken;
        sigemptyset(&taken);
        struct sigaction action {};
        action.sa_handler = onEndSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : kSignals) {
            struct sigaction before {};
            if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
                continue;
            if (::sigaction(signal, &action, &previous[count].action) != 0)
                continue;
            previous[count].signal = signal;
            ++count;
            sigaddset(&taken, signal);
        }
        // A parent may have started us with these blocked (a test does, so that a request sent
        // at once waits instead of killing us); a signal that waited comes now.
        pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    }

    ~Handlers()
    {
        for (int i = 0; i < count; ++i)
            ::sigaction(previous[i].signal, &previous[i].action, nullptr);
        gWriteEnd.store(-1);
    }

    Handlers(const Handlers&) = delete;
    Handlers& operator=(const Handlers&) = delete;

    // Empties the pipe; true when a signal had come.
    bool drain() const noexcept
    {
        bool any = false;
        char bytes[16];
        while (::read(readEnd.get(), bytes, sizeof bytes) > 0)
            any = true;
        return any;
    }

    db::FileDescriptor readEnd;
    db::FileDescriptor writeEnd;
    struct Saved {
        int signal = 0;
        struct sigaction action {};
    };
    Saved previous[std::size(kSignals)];
    int count = 0;
};

CloseRequest::CloseRequest(QWidget& window)
    : window_(window),
      handlers_(std::make_unique<Handlers>()),
      notifier_(std::make_unique<QSocketNotifier>(handlers_->readEnd.get(), QSocketNotifier::Read))
{
    connect(notifier_.get(), &QSocketNotifier::activated, this, &CloseRequest::onSignal);
}

CloseRequest::~CloseRequest() = default;

void CloseRequest::onSignal()
{
    if (!handlers_->drain())
        return;
    requested_ = true;
    if (window_.isVisible()) {
        // Refused while a database choice or a run is under way, as the close box is.
        window_.close();
        return;
    }
    // Not shown yet: the start-up warning is up, and answering it is harmless.
    if (QWidget* box = QApplication::activeModalWidget())
        box->close();
}
