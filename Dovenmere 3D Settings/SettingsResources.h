#pragma once

// The settings dialog's template and controls.
#define IDD_SETTINGS 2003
#define IDI_PROGRAM 100
#define IDC_USE_DESKTOP 1012
#define IDC_VIDEO_MODE_GROUP 1014
#define IDC_VIDEO_MODE 1001
#define IDC_PRODUCTS_TEXT 1027
#define IDC_EXIT_ON_MOUSE 1023
#define IDC_VISIT 6
#define IDC_GAMMA_TEXT 1042
#define IDC_GAMMA 1043
#define IDC_BLACK_SCREENS 1013
#define IDC_MONITOR 1002
#define IDC_MONITOR_GROUP 1015
#define IDC_ASPECT 1058
#define IDC_WIDESCREEN 1059
#define IDC_MUSIC_TEXT 1045
#define IDC_MUSIC 1032
#define IDC_MUSIC_VOLUME 1044
#define IDC_EDIT_PLAYLIST 4
#define IDC_PLAYLIST 1069
#define IDC_SOUNDS 1022
#define IDC_SOUNDS_TEXT 1046
#define IDC_SOUNDS_VOLUME 1047
#define IDC_QUALITY 1070
#define IDC_QUALITY_TEXT 1071
// The playlist editor's template and controls.
#define IDD_PLAYLIST 162
#define IDC_PLAYLIST_LIST 1053
#define IDC_PLAYLIST_ADD 1054
#define IDC_PLAYLIST_REMOVE 1055
// Handled by the dialog, not part of its template.
#define IDC_SHOW_FPS 1021
#define IDC_RUN_AT_START 1057
