// Start-up: the start sequence and the service body around the event loop.
#pragma once

// Discovers the LAN, then serves until the event loop ends.  0.
int lanroster_start();
// Connects, publishes the object, runs the loop, cleans up.
void arp_sniffer();
