// The service's start-up recovery: what a session that ended without its
// clean-up (a crash, a kill, a power loss) left on the machine is undone
// before the service takes any request. Runs on the thread that starts the
// service, before its listener exists; never fails the start.
#pragma once

namespace norvane {

// The DNS guard's WFP objects, then the name-resolution policy, then the
// adapters' DNS settings from "dns_restore.v1", then the routes and the
// firewall rule "network_changes.v1" names; nothing while a session of
// another process holds its changes (logged).
void RecoverOrphanedNetworkState();

// Deletes every filter of the DNS guard's provider or sublayer, then the
// sublayer and the provider.
void PurgeStaleDnsGuardWfp();

// Puts the two policy values back from "smhnr_restore.v1"; without a
// backup the values are left as they are (an administrator's or Group
// Policy's setting is not the session's).
void RecoverOrphanedSmhnrPolicy();

}  // namespace norvane
