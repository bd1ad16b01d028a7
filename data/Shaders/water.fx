// The pond's water (the plainer mix): a planar reflection and an environment cube
// mixed by the reflected ray's height, a refraction of what lies under the surface dimmed by the water depth,
// three scrolling bump layers, a Fresnel mix, fog and an added specular picture.
// Our own effect text (see include/Engine/ShaderEffect.h); the shaders are assembly.

texture TextureDiffuse : TextureDiffuse
texture TextureBump : TextureBump = s0
cubetexture TextureEnvironment : TextureEnvironment = s1
texture TextureReflection : TextureReflection = s2
#ifdef USE_REFRACTION_TEXTURE
texture TextureDepth : TextureDepth = s3
texture TextureRefraction : TextureRefraction = s4
#endif
#ifdef USE_SPECULAR_PLANAR_TEXTURE
texture TextureSpecular : TextureSpecular = s5
#endif

matrix MatrixWorldViewProjection : MatrixWorldViewProjection = vs c0
matrix MatrixWorld : MatrixWorld = vs c4
float4 BumpTexCoordDispl1 : BumpTexCoordDispl1 = vs c8
float4 BumpTexCoordDispl2 : BumpTexCoordDispl2 = vs c9
float4 BumpTexCoordDispl3 : BumpTexCoordDispl3 = vs c10
float BumpTexCoordTile : BumpTexCoordTile = vs c11.x

float4 EyePosition : EyePosition = ps c0
float4 ProjectionShift : ProjectionShift = ps c1
float4 ProjectionScale : ProjectionScale = ps c2
float4 ReflectShadeColor : ReflectShadeColor = ps c3
float4 RefractShadeColor : RefractShadeColor = ps c4
float4 RefractFogColor : RefractFogColor = ps c5
float4 FogColor : FogColor = ps c6
float ReflectIntensityPixel : ReflectIntensityPixel = ps c7.x
float RefractIntensityPixel : RefractIntensityPixel = ps c7.y
float RefractAttenuation : RefractAttenuation = ps c7.z
float FresnelPow : FresnelPow = ps c7.w
float FogDensity2 : FogDensity2 = ps c8.x

#ifdef USE_SPECULAR_LIGHTSOURCE
float4 LightPosition : LightPosition = ps c13
float4 LightColor : LightColor = ps c14
float SpecularPower : SpecularPower = ps c15.x
float SpecularLevel : SpecularLevel = ps c15.y
#endif

shader WaterVertex
vs_1_1
dcl_position v0
dcl_texcoord0 v2
def c12, 2, 4, 8, 0
; clip position, also the screen coordinate
m4x4 r0, v0, c0
mov oPos, r0
mov oT0, r0
; world position
m4x4 r1, v0, c4
mov oT1, r1
; three bump layers: tiled, scrolled, then 2, 4 and 8 times finer
mul r2.xy, v2, c11.x
add r3.xy, r2, c8
mul oT2.xy, r3, c12.x
add r3.xy, r2, c9
mul oT3.xy, r3, c12.y
add r3.xy, r2, c10
mul oT4.xy, r3, c12.z
endshader

shader WaterPixel
ps_2_0
def c9, 2, -3, 1, 0.5
def c10, 0.85741376962, 0.14258623038, 0.01, 0.0001
def c11, 1, -1, 0, 0
def c12, 0.9999, -1.44269504089, 0, 0
dcl t0
dcl t1.xyz
dcl t2.xy
dcl t3.xy
dcl t4.xy
dcl_2d s0
dcl_cube s1
dcl_2d s2
#ifdef USE_REFRACTION_TEXTURE
dcl_2d s3
dcl_2d s4
#endif
#ifdef USE_SPECULAR_PLANAR_TEXTURE
dcl_2d s5
#endif
; n: the sum of the bump layers
texld r0, t2, s0
texld r1, t3, s0
texld r2, t4, s0
add r0.xyz, r0, r1
add r0.xyz, r0, r2
mad r0.xyz, r0, c9.x, c9.y
nrm r1.xyz, r0
; m: n with its slope scaled by the reflection intensity
mul r2.xy, r1, c7.x
mov r2.z, r1.z
nrm r3.xyz, r2
; e: from the eye to the pixel, d2 its squared length in r4.w
add r4.xyz, t1, -c0
dp3 r4.w, r4, r4
rsq r5.w, r4.w
mul r4.xyz, r4, r5.w
; r = reflect(e, m)
dp3 r5.w, r4, r3
add r5.w, r5.w, r5.w
mad r5.xyz, -r5.w, r3, r4
; s = (c.xy / c.w + shift) * scale + 0.5
rcp r6.w, t0.w
mad r6.xy, t0, r6.w, c1
mad r6.xy, r6, c2, c9.w
; q = s + r.xy - reflect(e, z).xy
add r7.xy, r6, r5
add r7.xy, r7, -r4
; a = r.z * 2
add r8.w, r5.z, r5.z
; the cube's y axis is the world's z: (r.x, r.z, r.y)
mov r5.yz, r5.wzyx
texld r9, r5, s1
texld r10, r7, s2
lrp r9.xyz, r8.w, r9, r10
mul r9.xyz, r9, c3
#ifdef USE_REFRACTION_TEXTURE
; t = (s.x, -s.y); depth there
mul r8.xy, r6, c11
texld r10, r8, s3
; v.xy = (refract(e, n, 0.01) - refract(e, z, 0.01)).xy = -(0.01 d + sqrt(k)) n.xy
dp3 r0.w, r4, r1
mul r0.z, r0.w, r0.w
mad r0.z, r0.z, c10.w, c12.x
rsq r0.z, r0.z
rcp r0.z, r0.z
mad r0.w, r0.w, c10.z, r0.z
mul r0.xy, r1, -r0.w
mul r0.xy, r0, c7.y
mad r0.xy, r0, r10.x, r8
texld r11, r0, s3
texld r2, r0, s4
; k = exp(-attenuation * max(depth, depth'))
max r10.x, r10.x, r11.x
mul r10.x, r10.x, c7.z
mul r10.x, r10.x, c12.y
exp r10.x, r10.x
lrp r2.xyz, r10.x, r2, c5
mul r2.xyz, r2, c4
#else
mov r2.xyz, c4
#endif
; Fresnel: saturate(pow(1 - dot(m, -e), FresnelPow)) scaled into [0.1426, 1]
dp3 r3.w, r3, r4
add r3.w, c9.z, r3.w
pow r3.w, r3.w, c7.w
mov_sat r3.w, r3.w
mad r3.w, r3.w, c10.x, c10.y
lrp r2.xyz, r3.w, r9, r2
; fog: g = 1 / exp(d2 * FogDensity2)
mul r4.w, r4.w, c8.x
mul r4.w, r4.w, c12.y
exp r4.w, r4.w
lrp r2.xyz, r4.w, r2, c6
#ifdef USE_SPECULAR_PLANAR_TEXTURE
texld r10, r7, s5
add r2.xyz, r2, r10
#endif
mov r2.w, c9.z
mov oC0, r2
endshader

#ifdef USE_SPECULAR_LIGHTSOURCE
shader SpecularPixel
ps_2_0
def c9, 2, -3, 1, 0
dcl t1.xyz
dcl t2.xy
dcl t3.xy
dcl t4.xy
dcl_2d s0
texld r0, t2, s0
texld r1, t3, s0
texld r2, t4, s0
add r0.xyz, r0, r1
add r0.xyz, r0, r2
mad r0.xyz, r0, c9.x, c9.y
nrm r1.xyz, r0
; e towards the eye, l from the light
add r4.xyz, c0, -t1
nrm r2.xyz, r4
add r5.xyz, t1, -c13
nrm r3.xyz, r5
; s = saturate(dot(reflect(l, n), e))
dp3 r6.w, r3, r1
add r6.w, r6.w, r6.w
mad r6.xyz, -r6.w, r1, r3
dp3_sat r6.w, r6, r2
pow r6.w, r6.w, c15.x
mul r6.w, r6.w, c15.y
mul r0, r6.w, c14
mov oC0, r0
endshader
#endif

technique main
pass p0
AlphaBlendEnable = FALSE
AlphaTestEnable = FALSE
VertexShader = WaterVertex
PixelShader = WaterPixel
#ifdef USE_SPECULAR_LIGHTSOURCE
pass p1
AlphaBlendEnable = TRUE
SrcBlend = ONE
DestBlend = ONE
AlphaTestEnable = FALSE
VertexShader = WaterVertex
PixelShader = SpecularPixel
#endif
