#pragma once
// Runs the event loop until a condition holds, for programs that drive the
// window without QtTest (the screenshot maker, the soak).

#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace tarvex {

// Runs the event loop until `done()` returns true, checking it every
// `every_ms`, or until `ms` have passed. Returns `done()` as it is then, so
// false means the time ran out.
template <typename Done> bool run_until(Done done, int ms, int every_ms = 20) {
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    tick.start(every_ms);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

} // namespace tarvex
