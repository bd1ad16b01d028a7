vs_1_1
; Leaf clusters swaying in the wind: four travelling sine waves displace every vertex,
; weighted by the first texture set's v (v = 1 stays put).
dcl_position v0
dcl_texcoord0 v7
dcl_texcoord1 v8

; Phases: spatial term of x and y times the frequency, plus time times speed.
mul r0.xy, v0.xy, c25.x
mov r1, c1.x
mul r1, r1, c16
mad r1, c14, r0.x, r1
mad r1, c15, r0.y, r1

; Fractional phase to an angle in about [-pi, pi].
frc r2.xy, r1
frc r3.xy, r1.zwzw
mov r2.zw, r3.xxxy
mul r2, r2, c10.x
add r2, r2, -c0.y
mul r1, r2, c17.w

; Sine series to the ninth power.
mul r2, r1, r1
mul r3, r1, r2
mad r4, r3, c8.x, r1
mul r3, r3, r2
mad r4, r3, c8.y, r4
mul r3, r3, r2
mad r4, r3, c8.z, r4
mul r3, r3, r2
mad r4, r3, c8.w, r4

; Displacement, weighted by (1 - v) squared.
dp4 r5.x, r4, c11
dp4 r5.y, r4, c12
dp4 r5.z, r4, c13
add r6.x, c0.z, -v7.y
mul r6.x, r6.x, r6.x
mul r5.xyz, r5.xyz, r6.x
add r5.xyz, r5.xyz, v0.xyz
mov r5.w, v0.w

dp4 oPos.x, r5, c4
dp4 oPos.y, r5, c5
dp4 oPos.z, r5, c6
dp4 oPos.w, r5, c7

; Colour: the ambient colour alone.
mov oD0, c26
mov oT0, v7
mov oT1, v8

; Fog from the eye distance of the undisplaced vertex.
dp4 r10.x, v0, c21
dp4 r10.y, v0, c22
dp4 r10.z, v0, c23
dp3 r10.w, r10, r10
rsq r10.w, r10.w
rcp r10.w, r10.w
mul r10.w, r10.w, c20.w
mul r10.w, r10.w, r10.w
exp r11.w, r10.w
rcp r11.w, r11.w
mov oFog, r11.w
