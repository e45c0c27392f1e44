#include "Service/instance.h"

namespace corvelle::service {

Instance& instance() {
    // Created at load time and never freed: supervision threads use it until
    // the process ends.
    static Instance* inst = new Instance();
    return *inst;
}

}  // namespace corvelle::service
