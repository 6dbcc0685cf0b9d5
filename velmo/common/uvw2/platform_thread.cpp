/*
 * Sets and reads the calling thread's own name through pthread.
 */
#include "common/uvw2/platform_thread.h"

#include <pthread.h>

namespace orrin::uvw2 {

void PlatformThread::SetName(const std::string& name)
{
    // Given a longer name, pthread_setname_np fails and leaves the old one in place.
    const std::string cut = name.substr(0, kMaxNameLength);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string PlatformThread::GetName()
{
    char name[kMaxNameLength + 1] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) {
        return {};
    }
    return name;
}

}  // namespace orrin::uvw2
