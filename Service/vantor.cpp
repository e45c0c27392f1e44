/*
 * Binds the cloud client to the instance's machine code and system, and swaps in freshly fetched
 * service lists.
 */
#include "Service/vantor.h"

#include "Service/instance.h"

namespace corvelle::service {

Result<> loadResourceServices() {
    auto& inst = instance();
    auto list = inst.cloud->listServices(inst.machineCode);
    if (!list)
        return fail(list.error());
    // Stays disengaged when the cloud answers null, which keeps that apart from an empty list.
    ServiceList next;
    if (*list) {
        next.emplace();
        next->reserve((*list)->size());
        for (auto& record : **list)
            next->push_back(std::make_shared<serviceModel>(std::move(record)));
    }
    // Locked only for the swap, so readers don't wait on the network.
    std::unique_lock lock(inst.mutex);
    inst.services = std::move(next);
    return {};
}

bool createResource() {
    auto& inst = instance();
    return inst.cloud->createResource(inst.machineCode, inst.Conf.Os);
}

bool updateResource(const std::string& syncthingPeerId) {
    auto& inst = instance();
    return inst.cloud->updateResource(inst.machineCode, inst.Conf.Os, syncthingPeerId);
}

}  // namespace corvelle::service
