// lanroster_mqtt: publishes the roster's clients and their events to an MQTT broker, with Home
// Assistant discovery, as the "mqtt" section of the "lanroster" settings asks.
#pragma once

// Reads the options (-d, -h, --debug, --help).  -1 to go on, else the exit status.
int mqtt_parse_options(int argc, char **argv);
// The whole program; its exit status.
int lanroster_mqtt_main(int argc, char **argv);
