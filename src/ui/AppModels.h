#pragma once

#include "CopyEngine.h"
#include "WizardState.h"

#include <QtQml/qqml.h>

class QJSEngine;
class QQmlEngine;

// The application's one engine and one wizard model, handed to every view as
// the QML singletons `Engine` and `Wizard`. install() runs before any QML is
// loaded; the objects stay owned by C++.
namespace AppModels {

void install(CopyEngine *engine, WizardState *model);
[[nodiscard]] CopyEngine *engine();
[[nodiscard]] WizardState *model();

} // namespace AppModels

// Foreign singletons: Qt 6.4 would construct a second instance of a
// default-constructible type itself, so the factory lives on a wrapper.
struct EngineSingleton {
    Q_GADGET
    QML_FOREIGN(CopyEngine)
    QML_NAMED_ELEMENT(Engine)
    QML_SINGLETON

public:
    static CopyEngine *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);
};

struct WizardSingleton {
    Q_GADGET
    QML_FOREIGN(WizardState)
    QML_NAMED_ELEMENT(Wizard)
    QML_SINGLETON

public:
    static WizardState *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);
};
