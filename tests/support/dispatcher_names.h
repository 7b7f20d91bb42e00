// The dispatcher's record under the names the station gives its fields,
// reached through the owner's test seam (dispatcher_state_for_tests). For
// unit tests, fuzz targets and benchmarks only: the station reads the record
// through dispatcher_state().
#pragma once

#include <atomic>
#include <cstdint>

#include "cloud/dispatcher.h"

inline dispatcher_record &g_dispatcher_record = *dispatcher_state_for_tests();
inline mqtt_parm_t &mqtt_parm = g_dispatcher_record.mqtt_parm;
inline char (&lightsn1)[kTagSlotSize] = g_dispatcher_record.lightsn1;
inline char (&lightsn2)[kTagSlotSize] = g_dispatcher_record.lightsn2;
inline char (&lightsn3)[kTagSlotSize] = g_dispatcher_record.lightsn3;
inline char (&lightsn4)[kTagSlotSize] = g_dispatcher_record.lightsn4;
inline char (&lightsn5)[kTagSlotSize] = g_dispatcher_record.lightsn5;
inline std::atomic<int32_t> &lightsn_num = g_dispatcher_record.lightsn_num;
