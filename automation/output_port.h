// Helpers of the automation output's handlers shared with its threads.
#pragma once

// Plays "notify.wav" from the current folder without waiting, when the file is there (main thread).
void Play_Notify_Sound();
