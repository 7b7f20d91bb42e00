// Credentials and broker sign-in.
#pragma once

// Requests the raw MQTT password for devsn from the device service, stores it
// in mqttRawPassword and in the file mqttRawPassword. Returns the result of
// the file write (0 or -1), or 0 when no password was obtained. Called by
// main() during start-up.
int getDevRawPassword(const char *devsn);

// Derives the client identifier and password and starts the MQTT session.
// Does not return after a good start; returns -1 when the session could not
// be started, 0 when its semaphore could not be made. Runs on "mqtt".
int mqtt_init();
