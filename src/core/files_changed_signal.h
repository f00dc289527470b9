#pragma once

#include <QObject>
#include <QString>

#include <memory>

// The one object through which the engine reports to the interface.
// Interface receivers get emissions queued to the GUI thread; the sync service's
// receiver is connected directly and runs on the emitting thread.
class FilesChangedSignal : public QObject {
    Q_OBJECT
public:
    FilesChangedSignal() : QObject(nullptr) {}

signals:
    void filesChanged();
    void reconciliationFinished(bool b_QueuedFiles);
    void uiRefresh();
    void sessionExpired(const QString& s_Error);
};

// Engine threads may still emit after the page that made the hub has gone, so
// the hub is shared; the last owner hands it to the event loop for deletion.
std::shared_ptr<FilesChangedSignal> fun_MakeFilesChangedSignal();
