/*
 * Builds each approval table on first use and leaves it allocated, so references stay valid
 * through shutdown.
 */
#include "ssh_run/kept_approvals.hpp"

namespace tavlin::ssh_run {

KeptApprovals& kept_run_approvals() {
    static KeptApprovals* table = new KeptApprovals();
    return *table;
}

KeptApprovals& kept_release_approvals() {
    static KeptApprovals* table = new KeptApprovals();
    return *table;
}

}  // namespace tavlin::ssh_run
