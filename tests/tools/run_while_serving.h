#pragma once
// Runs a program to its end while this process's event loop keeps serving the canned peers it
// talks to (a status endpoint, an alert port), which a blocking wait would starve.

#include <QProcess>

#include "child_process.h"

namespace kestrins::test {

inline ProgramRun RunWhileServing(const QString& program, const QStringList& args,
                                  const QProcessEnvironment& env, int timeoutMs = 30000) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    ProgramRun run;
    if (!WaitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("(timed out)");
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

}  // namespace kestrins::test
