#include "mqtt/lanroster_mqtt.h"

int main(int argc, char **argv)
{
    return lanroster_mqtt_main(argc, argv);
}
