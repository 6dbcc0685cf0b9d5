/*
 * Turns the platform's standard locations into plain strings for the rest of the program. Qt
 * answers each question: the home folder comes from QDir, the others through one small helper. The
 * settings path is built on the configuration folder, so the two move together.
 */
#include "AppPaths.h"

#include <QDir>
#include <QStandardPaths>

namespace {

std::string writable(QStandardPaths::StandardLocation location)
{
    return QStandardPaths::writableLocation(location).toStdString();
}

}  // namespace

std::string AppPaths::configDir()
{
    return writable(QStandardPaths::GenericConfigLocation) + "/corvina";
}

std::string AppPaths::settingsFile()
{
    return configDir() + "/settings.ini";
}

std::string AppPaths::cachesDir()
{
    return writable(QStandardPaths::GenericCacheLocation);
}

std::string AppPaths::documentsDir()
{
    return writable(QStandardPaths::DocumentsLocation);
}

std::string AppPaths::downloadsDir()
{
    return writable(QStandardPaths::DownloadLocation);
}

std::string AppPaths::applicationSupportDir()
{
    return writable(QStandardPaths::GenericDataLocation);
}

std::string AppPaths::homeDir()
{
    return QDir::homePath().toStdString();
}
