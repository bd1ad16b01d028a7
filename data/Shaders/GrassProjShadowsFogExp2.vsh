vs_1_1
; Grass blades waving in the wind: four travelling sine waves displace every vertex,
; weighted by (1 - v) squared and by the copy's scale.
dcl_position v0
dcl_texcoord v1

; Phases: spatial term of x and y, plus time times speed.
mov r1, c1.x
mul r1, r1, c16
mad r1, c14, v0.x, r1
mad r1, c15, v0.y, r1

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

; Displacement, weighted by (1 - v) squared and the copy's scale.
dp4 r5.x, r4, c11
dp4 r5.y, r4, c12
dp4 r5.z, r4, c13
add r6.x, c0.z, -v1.y
mul r6.x, r6.x, r6.x
mul r6.x, r6.x, v1.z
mul r5.xyz, r5.xyz, r6.x
add r5.xyz, r5.xyz, v0.xyz
mov r5.w, c0.z

dp4 oPos.x, r5, c4
dp4 oPos.y, r5, c5
dp4 oPos.z, r5, c6
dp4 oPos.w, r5, c7

; Colour: the waves brighten and darken the blades, green with its own factor.
dp4 r7.x, r4, c18
mov r8, c19
mad r9.xyz, -r8.xzxx, r7.x, r8.y
mul oD0.xyz, r9.xyz, c38.xyz

; Light map coordinates, folded onto the map by its mirror addressing.
add r7.xy, r5.xy, -c21.xy
mul r7.xy, r7.xy, c20.xy
add r7.x, c0.z, -r7.x

; Eye distance of the position before waving.
dp4 r10.x, v0, c23
dp4 r10.y, v0, c24
dp4 r10.z, v0, c25
dp3 r10.w, r10, r10
rsq r10.w, r10.w
rcp r10.w, r10.w

; Projected shadow coordinates of the waved position.
dp4 r11.x, r5, c23
dp4 r11.y, r5, c24
dp4 r11.z, r5, c25
dp4 r11.w, r5, c26
dp4 r6.x, r11, c27
dp4 r6.y, r11, c28
dp4 r6.z, r11, c29
dp4 r6.w, r11, c30
rcp r6.w, r6.w
mul oT1.xy, r6.xy, r6.w
mov oT0.xy, r7.xy
mov oT2.xy, r7.xy
mov oT3, v1

; Squared exponential fog.
mul r10.w, r10.w, c22.w
mul r10.w, r10.w, r10.w
exp r11.w, r10.w
rcp r11.w, r11.w
mov oFog, r11.w
