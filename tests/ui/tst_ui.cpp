// Runs the module's Quick tests against the application's own singletons: one
// engine and one wizard model for the whole run, as in the application.

#include "AppModels.h"
#include "Fonts.h"
#include "UiKit.h"

#include <QLocale>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(QuillmerePlugin)

class Setup : public QObject {
    Q_OBJECT

public:
    Setup()
    {
        // The diagnostic log of these runs stays out of the user's state folder.
        qputenv("XDG_STATE_HOME", m_state.path().toUtf8());
        qputenv("PATH", QByteArray(QM_LIBEXEC_DIR) + ':' + qgetenv("PATH"));
        // Grouping is checked in an English locale, whatever the machine's.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

public Q_SLOTS:
    void applicationAvailable()
    {
        Fonts::load();
        m_engine = new CopyEngine(this);
        m_model = new WizardState(this);
        AppModels::install(m_engine, m_model);
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral(QM_QML_DIR));
        qmlRegisterSingletonInstance("QuillmereTest", 1, 0, "Kit", &m_kit);
    }

private:
    QTemporaryDir m_state;
    CopyEngine *m_engine = nullptr;
    WizardState *m_model = nullptr;
    UiKit m_kit;
};

QUICK_TEST_MAIN_WITH_SETUP(ui, Setup)

#include "tst_ui.moc"
