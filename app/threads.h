// Entry functions of the station's worker threads, in creation order. Each
// takes an ignored argument, names its thread with prctl(PR_SET_NAME) first
// and then runs its loop; only thread_reboot and thread_mqtt ever return.
#pragma once

void *thread_feed_watchdog(void *arg);           // "watchdog"   app/housekeeping.cpp
void *thread_reboot(void *arg);                  // "reboot"     app/housekeeping.cpp
void *thread_uart_recv_ack(void *arg);           // "uart_ack"   link/
void *thread_uart_recv_data(void *arg);          // "uart_data"  link/
void *thread_uart_recv_back(void *arg);          // "uart_back"  link/
void *thread_mqtt_recv(void *arg);               // "mqtt_recv"  cloud/
void *thread_tag_search_send(void *arg);         // "tag_search" link/
void *thread_remove_duplicate_tag(void *arg);    // "rm_dup_tag" link/
void *thread_removelog(void *arg);               // "removelog"  app/housekeeping.cpp
void *thread_ota(void *arg);                     // "ota"        link/
void *thread_do_ota(void *arg);                  // "do_ota"     link/
void *thread_mqtt(void *arg);                    // "mqtt"       cloud/
