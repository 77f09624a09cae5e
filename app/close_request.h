// Closes the window as its close box would when the program is asked to end (SIGTERM, SIGINT, SIGHUP).
#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;
class QWidget;

class CloseRequest final : public QObject {
public:
    // Takes the three signals over for the object's lifetime, except any the program was started
    // with ignored (as nohup does). One at a time: a second throws std::logic_error.
    explicit CloseRequest(QWidget& window);
    ~CloseRequest() override;
    CloseRequest(const CloseRequest&) = delete;
    CloseRequest& operator=(const CloseRequest&) = delete;

    // A signal has come. Before the window is first shown only the start-up warning can be
    // closed; the caller then closes the window once it is there.
    bool requested() const noexcept { return requested_; }

private:
    struct Handlers;

    void onSignal();

    QWidget& window_;
    bool requested_ = false;
    std::unique_ptr<Handlers> handlers_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
