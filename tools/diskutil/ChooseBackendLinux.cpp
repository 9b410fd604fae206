/*
 * Uses the simulated bay when QUILLMERE_BAY is non-empty, otherwise whatever
 * UdisksBackend::connect returns.
 */
#include "BayBackend.h"
#include "DiskBackend.h"
#include "UdisksBackend.h"

std::unique_ptr<DiskBackend> chooseBackend(QString *error)
{
    const QString bay = qEnvironmentVariable("QUILLMERE_BAY");
    if (!bay.isEmpty())
        return std::make_unique<BayBackend>(bay);
    return UdisksBackend::connect(error);
}
