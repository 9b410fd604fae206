#include "BayBackend.h"
#include "DiskBackend.h"

// Where the platform has its own disk utility, ours serves only simulated bays.
std::unique_ptr<DiskBackend> chooseBackend(QString *error)
{
    const QString bay = qEnvironmentVariable("QUILLMERE_BAY");
    if (!bay.isEmpty())
        return std::make_unique<BayBackend>(bay);
    *error = QStringLiteral("no drive backend: set QUILLMERE_BAY to a simulated bay");
    return nullptr;
}
