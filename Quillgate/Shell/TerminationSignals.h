#pragma once

#include <QObject>

class QSocketNotifier;

namespace qg {

// Turns SIGTERM and SIGINT (a desktop logout, `kill`, Ctrl-C in a terminal) into a signal on
// the main thread's event loop, so quitting by signal takes the same orderly path as quitting
// from the menu. The handler only writes one byte into a pipe; everything else happens when
// the loop reads it. One instance per process, made on the main thread after the application
// object; the previous handlers come back when it is destroyed.
class TerminationSignals final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TerminationSignals)

  public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

  signals:
    void received(int signalNumber);

  private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};

} // namespace qg
