/*
 * Shares one engine and one wizard state, both created elsewhere, between C++ callers and the QML
 * singleton factories.
 */
#include "AppModels.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

namespace {

// QPointer clears itself when its object is destroyed, so these hold no ownership and never
// dangle.
QPointer<CopyEngine> s_engine;
QPointer<WizardState> s_model;

template <typename T>
T *handOut(T *object, QJSEngine *jsEngine)
{
    Q_ASSERT_X(object, "AppModels", "install() must run before QML asks for the models");
    Q_UNUSED(jsEngine);
    // Without this the first QML engine to be destroyed would delete them.
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

} // namespace

namespace AppModels {

void install(CopyEngine *engine, WizardState *model)
{
    s_engine = engine;
    s_model = model;
}

// Null before install() and again once the object is destroyed, so callers must check.
CopyEngine *engine() { return s_engine; }
WizardState *model() { return s_model; }

} // namespace AppModels

CopyEngine *EngineSingleton::create(QQmlEngine *, QJSEngine *jsEngine)
{
    return handOut(s_engine.data(), jsEngine);
}

WizardState *WizardSingleton::create(QQmlEngine *, QJSEngine *jsEngine)
{
    return handOut(s_model.data(), jsEngine);
}
