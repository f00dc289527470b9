#include "core/files_changed_signal.h"

#include <QCoreApplication>
#include <QThread>

std::shared_ptr<FilesChangedSignal> fun_MakeFilesChangedSignal() {
    return std::shared_ptr<FilesChangedSignal>(new FilesChangedSignal(), [](FilesChangedSignal* u_Hub) {
        // Deleting a QObject from a thread other than its own is unsafe; let its thread do it.
        if (QCoreApplication::instance() && u_Hub->thread() != QThread::currentThread()) {
            u_Hub->deleteLater();
        } else {
            delete u_Hub;
        }
    });
}
