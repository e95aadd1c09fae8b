// Storing an accepted message in the event ring (its object goes to Object_Store).
#pragma once
#include <cstdint>

#include "app/object_table.h"
#include "app/records.h"

// Whether an append at the block's write index would overwrite an event that still waits for the
// automation software. Only while an output is configured (mon_port_mode not Mon_Port_Closed):
// a stored event neither reported nor given up that the output sends (a link test is never sent,
// so it does not wait). Without an output nothing ever waits and the ring keeps the newest events.
bool Append_Would_Overwrite_Waiting(const TEvent_Block &block, uint8_t mon_port_mode);

// When a full store counts as taking messages again. A slow automation software frees one slot
// at a time, and the next frame fills it: the store is full again at once, and frames are
// refused on and off for as long as the transmitters send faster than it forwards. Said full
// once, it is said to take messages again only when no frame has been refused for
// Store_Room_Quiet_Ms and these many slots ahead of the write index are free, so each episode
// gives one red and one black line.
constexpr uint32_t Store_Room_Margin = 64;
constexpr uint32_t Store_Room_Quiet_Ms = 30000;

// Whether none of the Store_Room_Margin slots from the write index on holds a waiting event
// (always, without an output).
bool Store_Has_Room(const TEvent_Block &block, uint8_t mon_port_mode);
