// Releasing a GL widget's objects before its context goes (the widget moved
// to another window, or closed): the release runs with the context current,
// and a watch on an earlier context is dropped first.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QOpenGLContext>
#include <QOpenGLWidget>

template <typename Release>
void WatchContextLoss(QOpenGLWidget& widget, QMetaObject::Connection& watch, Release release) {
  QObject::disconnect(watch);
  watch = QObject::connect(widget.context(), &QOpenGLContext::aboutToBeDestroyed, &widget, [&widget, release] {
    widget.makeCurrent();
    release();
    widget.doneCurrent();
  });
}
