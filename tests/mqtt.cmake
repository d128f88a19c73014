# The MQTT broker fixture (mosquitto with its clients) on its own.
am_add_test(test_mqtt_broker SOURCES test_mqtt_broker.cpp PROCESSES)
