// The cameras of rooms: one per view of every room template, copied into a
// live room when it is built, pointed at by the camera table's defaults
// while the room runs, and destroyed when the room ends unless kept.
// Main thread only.
#pragma once

class CRoom;

// Before the room templates are read: an empty camera table holding the
// default camera.
void RoomCameras_ResetForGameData();
// One camera per view of a template just read; the view names it.
void RoomCameras_MakeTemplateCameras(CRoom* room);
// After every template: later cameras are searched for from the last one
// made here.
void RoomCameras_TemplatesDone();
// A live room built from `source`: new cameras from the template cameras
// (rectangle, speeds, borders, angle, target, scripts, matrices); a view
// whose template camera is gone names -1.
void RoomCameras_CopyFromTemplate(CRoom* live, const CRoom* source);
// Room start: the camera-script instance when missing, then the defaults.
void RoomCameras_Start(CRoom* room);
// Room end: the views' cameras keep the room's persistent flag, the script
// instance is dropped and the room's unkept cameras are destroyed.
void RoomCameras_End(CRoom* room);
// The following hooks of the camera table (target position, room size).
void RoomCameras_InstallServices();
