/*
 * The part of the standard WebGPU C interface that rarudevo calls, declared
 * against the ABI of the bundled libwebgpu_wrapper.so. Only what the project
 * uses is here; every struct layout is pinned by a size check at the end, so
 * an ABI drift fails the build instead of corrupting memory at run time.
 */
#ifndef RARUDEVO_WEBGPU_API_H
#define RARUDEVO_WEBGPU_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-bit truth value, where any nonzero value is true. Its width sets struct padding; for
   example, WGPUFutureWaitInfo is 8 + 4 bytes, padded to 16. */
typedef uint32_t WGPUBool;
/* All flag sets are 64 bits wide, so buffer usage and map mode occupy 8 bytes in every descriptor. */
typedef uint64_t WGPUFlags;

/* Opaque reference-counted objects. */
typedef struct WGPUInstanceImpl* WGPUInstance;
/* Each handle is released with its own Release call, and AddRef adds one more reference that must
   also be released. */
typedef struct WGPUAdapterImpl* WGPUAdapter;
typedef struct WGPUDeviceImpl* WGPUDevice;
typedef struct WGPUQueueImpl* WGPUQueue;
typedef struct WGPUBufferImpl* WGPUBuffer;
typedef struct WGPUShaderModuleImpl* WGPUShaderModule;
typedef struct WGPUComputePipelineImpl* WGPUComputePipeline;
typedef struct WGPUPipelineLayoutImpl* WGPUPipelineLayout;
typedef struct WGPUBindGroupLayoutImpl* WGPUBindGroupLayout;
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUComputePassEncoderImpl* WGPUComputePassEncoder;
typedef struct WGPUCommandBufferImpl* WGPUCommandBuffer;
typedef struct WGPUQuerySetImpl* WGPUQuerySet;
typedef struct WGPUSurfaceImpl* WGPUSurface;
typedef struct WGPUSamplerImpl* WGPUSampler;
typedef struct WGPUTextureViewImpl* WGPUTextureView;

/* ---- Enumerations (32-bit; only the values in use) ---------------------- */

typedef enum WGPUStatus {
    /* Success is 1, not 0, so a test for zero would treat every status as failure. */
    WGPUStatus_Success = 1,
    WGPUStatus_Error = 2,
    /* Each enumeration ends with a Force32 value of 0x7FFFFFFF, which keeps its storage 32 bits
       wide to match the library's layout. */
    WGPUStatus_Force32 = 0x7FFFFFFF
} WGPUStatus;

typedef enum WGPUSType {
    /* Goes into chain.sType of a WGPUShaderSourceWGSL so that the library recognizes the chained
       struct. */
    WGPUSType_ShaderSourceWGSL = 2,
    WGPUSType_Force32 = 0x7FFFFFFF
} WGPUSType;

typedef enum WGPUBackendType {
    /* Undefined is 0, which is also the value Session holds before a device is opened. */
    WGPUBackendType_Undefined = 0,
    WGPUBackendType_Null = 1,
    WGPUBackendType_WebGPU = 2,
    WGPUBackendType_D3D11 = 3,
    WGPUBackendType_D3D12 = 4,
    WGPUBackendType_Metal = 5,
    WGPUBackendType_Vulkan = 6,
    WGPUBackendType_OpenGL = 7,
    WGPUBackendType_OpenGLES = 8,
    WGPUBackendType_Force32 = 0x7FFFFFFF
} WGPUBackendType;

typedef enum WGPUAdapterType {
    WGPUAdapterType_DiscreteGPU = 1,
    WGPUAdapterType_IntegratedGPU = 2,
    WGPUAdapterType_CPU = 3,
    /* Unknown is 4, not 0; Session starts from this value. */
    WGPUAdapterType_Unknown = 4,
    WGPUAdapterType_Force32 = 0x7FFFFFFF
} WGPUAdapterType;

typedef enum WGPUFeatureLevel {
    WGPUFeatureLevel_Undefined = 0,
    WGPUFeatureLevel_Compatibility = 1,
    /* Used in WGPURequestAdapterOptions.featureLevel. */
    WGPUFeatureLevel_Core = 2,
    WGPUFeatureLevel_Force32 = 0x7FFFFFFF
} WGPUFeatureLevel;

typedef enum WGPUPowerPreference {
    WGPUPowerPreference_Undefined = 0,
    WGPUPowerPreference_LowPower = 1,
    /* HighPerformance is 2; it goes in WGPURequestAdapterOptions.powerPreference. */
    WGPUPowerPreference_HighPerformance = 2,
    WGPUPowerPreference_Force32 = 0x7FFFFFFF
} WGPUPowerPreference;

/* Standard features use small values; this library's own extensions live in
 * the 0x0005xxxx range. */
typedef enum WGPUFeatureName {
    /* ShaderF16 and Subgroups keep their values from the standard list and are passed in
       WGPUDeviceDescriptor.requiredFeatures. */
    WGPUFeatureName_ShaderF16 = 0x0000000A,
    WGPUFeatureName_Subgroups = 0x00000011,
    /* Lets one device be used from several threads at once. */
    WGPUFeatureName_ImplicitDeviceSynchronization = 0x00050004,
    WGPUFeatureName_Force32 = 0x7FFFFFFF
} WGPUFeatureName;

typedef enum WGPUCallbackMode {
    /* WaitAnyOnly fires the callback only while wgpuInstanceWaitAny waits on its future.
       AllowProcessEvents also fires it from wgpuInstanceProcessEvents. AllowSpontaneous may fire
       it at any moment, on any thread. */
    WGPUCallbackMode_WaitAnyOnly = 1,
    WGPUCallbackMode_AllowProcessEvents = 2,
    WGPUCallbackMode_AllowSpontaneous = 3,
    WGPUCallbackMode_Force32 = 0x7FFFFFFF
} WGPUCallbackMode;

typedef enum WGPUWaitStatus {
    /* Reports what wgpuInstanceWaitAny did. TimedOut means no listed future completed within the
       timeout. */
    WGPUWaitStatus_Success = 1,
    WGPUWaitStatus_TimedOut = 2,
    WGPUWaitStatus_Error = 3,
    WGPUWaitStatus_Force32 = 0x7FFFFFFF
} WGPUWaitStatus;

typedef enum WGPURequestAdapterStatus {
    WGPURequestAdapterStatus_Success = 1,
    /* In every callback status below, CallbackCancelled means the callback is run without the
       operation having completed. */
    WGPURequestAdapterStatus_CallbackCancelled = 2,
    WGPURequestAdapterStatus_Unavailable = 3,
    WGPURequestAdapterStatus_Error = 4,
    WGPURequestAdapterStatus_Force32 = 0x7FFFFFFF
} WGPURequestAdapterStatus;

typedef enum WGPURequestDeviceStatus {
    WGPURequestDeviceStatus_Success = 1,
    WGPURequestDeviceStatus_CallbackCancelled = 2,
    WGPURequestDeviceStatus_Error = 3,
    WGPURequestDeviceStatus_Force32 = 0x7FFFFFFF
} WGPURequestDeviceStatus;

typedef enum WGPUMapAsyncStatus {
    WGPUMapAsyncStatus_Success = 1,
    WGPUMapAsyncStatus_CallbackCancelled = 2,
    WGPUMapAsyncStatus_Error = 3,
    WGPUMapAsyncStatus_Aborted = 4,
    WGPUMapAsyncStatus_Force32 = 0x7FFFFFFF
} WGPUMapAsyncStatus;

typedef enum WGPUQueueWorkDoneStatus {
    WGPUQueueWorkDoneStatus_Success = 1,
    WGPUQueueWorkDoneStatus_CallbackCancelled = 2,
    WGPUQueueWorkDoneStatus_Error = 3,
    WGPUQueueWorkDoneStatus_Force32 = 0x7FFFFFFF
} WGPUQueueWorkDoneStatus;

typedef enum WGPUBufferMapState {
    /* wgpuBufferGetMapState returns Pending between wgpuBufferMapAsync and its callback, then
       Mapped once the range can be read. */
    WGPUBufferMapState_Unmapped = 1,
    WGPUBufferMapState_Pending = 2,
    WGPUBufferMapState_Mapped = 3,
    WGPUBufferMapState_Force32 = 0x7FFFFFFF
} WGPUBufferMapState;

typedef enum WGPUErrorType {
    /* NoError is 1. Popping an error scope that caught nothing reports this value. */
    WGPUErrorType_NoError = 1,
    WGPUErrorType_Validation = 2,
    WGPUErrorType_OutOfMemory = 3,
    WGPUErrorType_Internal = 4,
    WGPUErrorType_Unknown = 5,
    WGPUErrorType_Force32 = 0x7FFFFFFF
} WGPUErrorType;

typedef enum WGPUErrorFilter {
    /* A filter chooses which error type a pushed scope catches. Errors of other types pass on to
       outer scopes or to the uncaptured-error callback. */
    WGPUErrorFilter_Validation = 1,
    WGPUErrorFilter_OutOfMemory = 2,
    WGPUErrorFilter_Internal = 3,
    WGPUErrorFilter_Force32 = 0x7FFFFFFF
} WGPUErrorFilter;

typedef enum WGPUPopErrorScopeStatus {
    WGPUPopErrorScopeStatus_Success = 1,
    WGPUPopErrorScopeStatus_CallbackCancelled = 2,
    WGPUPopErrorScopeStatus_Error = 3,
    WGPUPopErrorScopeStatus_Force32 = 0x7FFFFFFF
} WGPUPopErrorScopeStatus;

typedef enum WGPUDeviceLostReason {
    /* Reported to WGPUDeviceLostCallback. Destroyed follows wgpuDeviceDestroy, and FailedCreation
       means the device never came up. */
    WGPUDeviceLostReason_Unknown = 1,
    WGPUDeviceLostReason_Destroyed = 2,
    WGPUDeviceLostReason_CallbackCancelled = 3,
    WGPUDeviceLostReason_FailedCreation = 4,
    WGPUDeviceLostReason_Force32 = 0x7FFFFFFF
} WGPUDeviceLostReason;

/* ---- Bit flags (64-bit) -------------------------------------------------- */

typedef WGPUFlags WGPUBufferUsage;
/* Usages combine with |; for example, Storage | CopySrc gives 0x084. In standard WebGPU, MapRead
   may be combined only with CopyDst. */
#define WGPUBufferUsage_None ((WGPUBufferUsage)0x000)
#define WGPUBufferUsage_MapRead ((WGPUBufferUsage)0x001)
#define WGPUBufferUsage_MapWrite ((WGPUBufferUsage)0x002)
#define WGPUBufferUsage_CopySrc ((WGPUBufferUsage)0x004)
#define WGPUBufferUsage_CopyDst ((WGPUBufferUsage)0x008)
#define WGPUBufferUsage_Uniform ((WGPUBufferUsage)0x040)
#define WGPUBufferUsage_Storage ((WGPUBufferUsage)0x080)

typedef WGPUFlags WGPUMapMode;
/* Read is the only map mode declared here; it is the mode for mapping a readback buffer. */
#define WGPUMapMode_Read ((WGPUMapMode)0x1)

/* Sentinels. */
#define WGPU_STRLEN SIZE_MAX
/* As a size argument, WGPU_WHOLE_SIZE means from the offset to the end of the buffer.
   WGPU_WHOLE_MAP_SIZE is the size_t form for mapping calls. */
#define WGPU_WHOLE_SIZE UINT64_MAX
#define WGPU_WHOLE_MAP_SIZE SIZE_MAX
/* In requiredLimits, these values mean "no requirement" for the limit they fill. */
#define WGPU_LIMIT_U32_UNDEFINED UINT32_MAX
#define WGPU_LIMIT_U64_UNDEFINED UINT64_MAX

/* ---- Plain structs -------------------------------------------------------- */

/* Text with an explicit length; {NULL, WGPU_STRLEN} means "absent". */
typedef struct WGPUStringView {
    char const* data;
    /* WGPU_STRLEN in length means that data is NUL-terminated. Any other value gives the byte
       count, so {NULL, 0} is the empty string. */
    size_t length;
} WGPUStringView;

typedef struct WGPUChainedStruct {
    /* next links the extension structs of a descriptor into a list, and sType tells the library
       which struct each link is. */
    struct WGPUChainedStruct* next;
    WGPUSType sType;
} WGPUChainedStruct;

typedef struct WGPUFuture {
    /* Names one pending asynchronous operation, so that wgpuInstanceWaitAny can wait on it. */
    uint64_t id;
} WGPUFuture;

typedef struct WGPUFutureWaitInfo {
    WGPUFuture future;
    /* wgpuInstanceWaitAny sets completed on each entry whose future finished. */
    WGPUBool completed;
} WGPUFutureWaitInfo;

typedef struct WGPUInstanceCapabilities {
    WGPUChainedStruct* nextInChain;
    /* A nonzero timeout passed to wgpuInstanceWaitAny depends on this capability.
       timedWaitAnyMaxCount bounds how many futures one such wait may list. */
    WGPUBool timedWaitAnyEnable;
    size_t timedWaitAnyMaxCount;
} WGPUInstanceCapabilities;

typedef struct WGPUInstanceDescriptor {
    WGPUChainedStruct* nextInChain;
    /* Holds the capabilities by value, which makes 8 + 24 = 32 bytes. */
    WGPUInstanceCapabilities capabilities;
} WGPUInstanceDescriptor;

typedef struct WGPURequestAdapterOptions {
    WGPUChainedStruct* nextInChain;
    WGPUFeatureLevel featureLevel;
    WGPUPowerPreference powerPreference;
    WGPUBool forceFallbackAdapter;
    WGPUBackendType backendType;
    /* A compute-only caller leaves compatibleSurface null. */
    WGPUSurface compatibleSurface;
} WGPURequestAdapterOptions;

typedef struct WGPUAdapterInfo {
    /* The four strings are owned by the library and are freed with wgpuAdapterInfoFreeMembers. The
       layout is 8 + 4·16 + 6·4 = 96 bytes. */
    WGPUChainedStruct* nextInChain;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    WGPUBackendType backendType;
    WGPUAdapterType adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
} WGPUAdapterInfo;

/* The 31 standard limits, then this library's immediate-data limit. */
typedef struct WGPULimits {
    /* Summing to 152 bytes: the pointer and 13 uint32 fields end at byte 60, padding brings the
       two uint64 fields to 64 and 80, three uint32 fields end at 92, padding to 96 leaves
       maxBufferSize at 96–104, and 12 uint32 fields reach 152. */
    WGPUChainedStruct* nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    uint64_t maxUniformBufferBindingSize;
    uint64_t maxStorageBufferBindingSize;
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    uint32_t maxVertexBuffers;
    uint64_t maxBufferSize;
    uint32_t maxVertexAttributes;
    uint32_t maxVertexBufferArrayStride;
    uint32_t maxInterStageShaderVariables;
    uint32_t maxColorAttachments;
    uint32_t maxColorAttachmentBytesPerSample;
    uint32_t maxComputeWorkgroupStorageSize;
    uint32_t maxComputeInvocationsPerWorkgroup;
    uint32_t maxComputeWorkgroupSizeX;
    uint32_t maxComputeWorkgroupSizeY;
    uint32_t maxComputeWorkgroupSizeZ;
    uint32_t maxComputeWorkgroupsPerDimension;
    uint32_t maxImmediateSize;
} WGPULimits;

/* Owned by the library; release with wgpuSupportedFeaturesFreeMembers. */
typedef struct WGPUSupportedFeatures {
    size_t featureCount;
    /* Points at featureCount entries. The memory stays valid until
       wgpuSupportedFeaturesFreeMembers is called. */
    WGPUFeatureName const* features;
} WGPUSupportedFeatures;

/* ---- Callbacks ------------------------------------------------------------ */

typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                           WGPUStringView message, void* userdata1,
                                           void* userdata2);
/* Each callback receives userdata1 and userdata2 unchanged from its CallbackInfo. The message view
   belongs to the library and is valid only during the call. */
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device,
                                          WGPUStringView message, void* userdata1,
                                          void* userdata2);
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message,
                                      void* userdata1, void* userdata2);
typedef void (*WGPUPopErrorScopeCallback)(WGPUPopErrorScopeStatus status, WGPUErrorType type,
                                          WGPUStringView message, void* userdata1,
                                          void* userdata2);
/* The device arrives through a pointer, because the callback may fire when no live handle is left
   to pass. */
typedef void (*WGPUDeviceLostCallback)(WGPUDevice const* device, WGPUDeviceLostReason reason,
                                       WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUUncapturedErrorCallback)(WGPUDevice const* device, WGPUErrorType type,
                                            WGPUStringView message, void* userdata1,
                                            void* userdata2);

typedef struct WGPURequestAdapterCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestAdapterCallback callback;
    void* userdata1;
    /* Every CallbackInfo is 8 + 4 bytes, 4 bytes of padding, then three 8-byte pointers: 40 bytes
       in total. */
    void* userdata2;
} WGPURequestAdapterCallbackInfo;

typedef struct WGPURequestDeviceCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestDeviceCallback callback;
    void* userdata1;
    void* userdata2;
} WGPURequestDeviceCallbackInfo;

typedef struct WGPUBufferMapCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUBufferMapCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUBufferMapCallbackInfo;

typedef struct WGPUPopErrorScopeCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUPopErrorScopeCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUPopErrorScopeCallbackInfo;

typedef void (*WGPUQueueWorkDoneCallback)(WGPUQueueWorkDoneStatus status, WGPUStringView message,
                                          void* userdata1, void* userdata2);

typedef struct WGPUQueueWorkDoneCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUQueueWorkDoneCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUQueueWorkDoneCallbackInfo;

typedef struct WGPUDeviceLostCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUDeviceLostCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUDeviceLostCallbackInfo;

/* Uncaptured errors have no callback mode: they fire wherever they occur. */
typedef struct WGPUUncapturedErrorCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUUncapturedErrorCallback callback;
    void* userdata1;
    /* Has no mode field, so it is 8 + 8 + 8 + 8 = 32 bytes. */
    void* userdata2;
} WGPUUncapturedErrorCallbackInfo;

/* ---- Descriptors ---------------------------------------------------------- */

typedef struct WGPUQueueDescriptor {
    WGPUChainedStruct* nextInChain;
    /* The label of the device's default queue. */
    WGPUStringView label;
} WGPUQueueDescriptor;

typedef struct WGPUDeviceDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t requiredFeatureCount;
    /* requiredFeatures points at requiredFeatureCount names. A null requiredLimits asks for the
       default limits. */
    WGPUFeatureName const* requiredFeatures;
    WGPULimits const* requiredLimits;
    WGPUQueueDescriptor defaultQueue;
    WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
    /* The callback infos are held by value, giving 8 + 16 + 8 + 8 + 8 + 24 + 40 + 32 = 144 bytes. */
    WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
} WGPUDeviceDescriptor;

typedef struct WGPUBufferDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUBufferUsage usage;
    uint64_t size;
    /* A nonzero mappedAtCreation leaves the buffer mapped at creation. The fields end at byte 44,
       padded to 48. */
    WGPUBool mappedAtCreation;
} WGPUBufferDescriptor;

typedef struct WGPUShaderModuleDescriptor {
    WGPUChainedStruct* nextInChain;
    /* Carries no code itself. The WGSL source reaches the library through nextInChain. */
    WGPUStringView label;
} WGPUShaderModuleDescriptor;

/* Chained onto WGPUShaderModuleDescriptor with sType ShaderSourceWGSL. */
typedef struct WGPUShaderSourceWGSL {
    /* Placing chain first lets a pointer to this struct serve as the descriptor's nextInChain. */
    WGPUChainedStruct chain;
    WGPUStringView code;
} WGPUShaderSourceWGSL;

typedef struct WGPUConstantEntry {
    WGPUChainedStruct* nextInChain;
    WGPUStringView key;
    /* key names a pipeline-overridable constant in the shader, and value replaces that constant's
       default. */
    double value;
} WGPUConstantEntry;

typedef struct WGPUComputeState {
    WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    /* entryPoint names the shader function to run; constants points at constantCount overrides. */
    WGPUStringView entryPoint;
    size_t constantCount;
    WGPUConstantEntry const* constants;
} WGPUComputeState;

/* A null layout asks for one derived from the shader. */
typedef struct WGPUComputePipelineDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    /* The 80 bytes are 8 + 16 + 8, plus the 48-byte WGPUComputeState held inline. */
    WGPUPipelineLayout layout;
    WGPUComputeState compute;
} WGPUComputePipelineDescriptor;

typedef struct WGPUBindGroupEntry {
    WGPUChainedStruct* nextInChain;
    uint32_t binding;
    WGPUBuffer buffer;
    uint64_t offset;
    /* A buffer binding leaves sampler and textureView null. A size of WGPU_WHOLE_SIZE binds from
       offset to the end of the buffer. */
    uint64_t size;
    WGPUSampler sampler;
    WGPUTextureView textureView;
} WGPUBindGroupEntry;

typedef struct WGPUBindGroupDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    /* The layout may come from wgpuComputePipelineGetBindGroupLayout, and the entries are matched
       to it by binding number. */
    WGPUBindGroupLayout layout;
    size_t entryCount;
    WGPUBindGroupEntry const* entries;
} WGPUBindGroupDescriptor;

typedef struct WGPUCommandEncoderDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUCommandEncoderDescriptor;

typedef struct WGPUPassTimestampWrites {
    WGPUChainedStruct* nextInChain;
    WGPUQuerySet querySet;
    uint32_t beginningOfPassWriteIndex;
    uint32_t endOfPassWriteIndex;
} WGPUPassTimestampWrites;

typedef struct WGPUComputePassDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    /* Null when the pass records no timestamps. */
    WGPUPassTimestampWrites const* timestampWrites;
} WGPUComputePassDescriptor;

typedef struct WGPUCommandBufferDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUCommandBufferDescriptor;

/* ---- Functions ------------------------------------------------------------ */

/* Instance */
WGPUInstance wgpuCreateInstance(WGPUInstanceDescriptor const* descriptor);
/* Fills the capabilities, which can then go into an instance descriptor. */
WGPUStatus wgpuGetInstanceCapabilities(WGPUInstanceCapabilities* capabilities);
WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance instance, WGPURequestAdapterOptions const* options,
                                      WGPURequestAdapterCallbackInfo callbackInfo);
/* timeoutNS is in nanoseconds, and 0 only polls. Each completed future is marked in its
   WGPUFutureWaitInfo. */
WGPUWaitStatus wgpuInstanceWaitAny(WGPUInstance instance, size_t futureCount,
                                   WGPUFutureWaitInfo* futures, uint64_t timeoutNS);
/* Runs the callbacks registered with AllowProcessEvents whose operations have finished. */
void wgpuInstanceProcessEvents(WGPUInstance instance);
void wgpuInstanceAddRef(WGPUInstance instance);
void wgpuInstanceRelease(WGPUInstance instance);

/* Adapter */
WGPUStatus wgpuAdapterGetInfo(WGPUAdapter adapter, WGPUAdapterInfo* info);
/* Takes the struct by value and frees only the strings the library allocated inside it. */
void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo info);
WGPUStatus wgpuAdapterGetLimits(WGPUAdapter adapter, WGPULimits* limits);
void wgpuAdapterGetFeatures(WGPUAdapter adapter, WGPUSupportedFeatures* features);
WGPUBool wgpuAdapterHasFeature(WGPUAdapter adapter, WGPUFeatureName feature);
void wgpuSupportedFeaturesFreeMembers(WGPUSupportedFeatures features);
/* The device arrives through the callback, not through a return value. The returned future lets
   wgpuInstanceWaitAny wait for it. */
WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter, WGPUDeviceDescriptor const* descriptor,
                                    WGPURequestDeviceCallbackInfo callbackInfo);
void wgpuAdapterAddRef(WGPUAdapter adapter);
void wgpuAdapterRelease(WGPUAdapter adapter);

/* Device */
WGPUQueue wgpuDeviceGetQueue(WGPUDevice device);
WGPUStatus wgpuDeviceGetLimits(WGPUDevice device, WGPULimits* limits);
WGPUBool wgpuDeviceHasFeature(WGPUDevice device, WGPUFeatureName feature);
WGPUBuffer wgpuDeviceCreateBuffer(WGPUDevice device, WGPUBufferDescriptor const* descriptor);
WGPUShaderModule wgpuDeviceCreateShaderModule(WGPUDevice device,
                                              WGPUShaderModuleDescriptor const* descriptor);
WGPUComputePipeline wgpuDeviceCreateComputePipeline(WGPUDevice device,
                                                    WGPUComputePipelineDescriptor const* descriptor);
WGPUBindGroup wgpuDeviceCreateBindGroup(WGPUDevice device, WGPUBindGroupDescriptor const* descriptor);
WGPUCommandEncoder wgpuDeviceCreateCommandEncoder(WGPUDevice device,
                                                  WGPUCommandEncoderDescriptor const* descriptor);
/* Scopes form a stack. Each pop reports, through its callback, an error caught since the matching
   push, or NoError if there was none. */
void wgpuDevicePushErrorScope(WGPUDevice device, WGPUErrorFilter filter);
WGPUFuture wgpuDevicePopErrorScope(WGPUDevice device, WGPUPopErrorScopeCallbackInfo callbackInfo);
void wgpuDeviceSetLabel(WGPUDevice device, WGPUStringView label);
void wgpuDeviceDestroy(WGPUDevice device);
void wgpuDeviceAddRef(WGPUDevice device);
void wgpuDeviceRelease(WGPUDevice device);

/* Queue */
void wgpuQueueWriteBuffer(WGPUQueue queue, WGPUBuffer buffer, uint64_t bufferOffset,
                          void const* data, size_t size);
/* Submitted command buffers run in submission order on this queue. */
void wgpuQueueSubmit(WGPUQueue queue, size_t commandCount, WGPUCommandBuffer const* commands);
/* The callback fires once everything submitted so far has finished on the device. */
WGPUFuture wgpuQueueOnSubmittedWorkDone(WGPUQueue queue, WGPUQueueWorkDoneCallbackInfo callbackInfo);
void wgpuQueueAddRef(WGPUQueue queue);
void wgpuQueueRelease(WGPUQueue queue);

/* Buffer */
WGPUFuture wgpuBufferMapAsync(WGPUBuffer buffer, WGPUMapMode mode, size_t offset, size_t size,
                              WGPUBufferMapCallbackInfo callbackInfo);
/* The pointer is valid only while the buffer is mapped and only within the mapped range;
   wgpuBufferUnmap ends it. */
void const* wgpuBufferGetConstMappedRange(WGPUBuffer buffer, size_t offset, size_t size);
WGPUBufferMapState wgpuBufferGetMapState(WGPUBuffer buffer);
void wgpuBufferUnmap(WGPUBuffer buffer);
uint64_t wgpuBufferGetSize(WGPUBuffer buffer);
void wgpuBufferSetLabel(WGPUBuffer buffer, WGPUStringView label);
/* Destroy frees the device memory at once, while Release only drops one reference to the handle. */
void wgpuBufferDestroy(WGPUBuffer buffer);
void wgpuBufferAddRef(WGPUBuffer buffer);
void wgpuBufferRelease(WGPUBuffer buffer);

/* Shader modules, pipelines, bind groups */
void wgpuShaderModuleAddRef(WGPUShaderModule shaderModule);
void wgpuShaderModuleRelease(WGPUShaderModule shaderModule);
/* Returns a new reference, which must be released separately from the pipeline. */
WGPUBindGroupLayout wgpuComputePipelineGetBindGroupLayout(WGPUComputePipeline pipeline,
                                                          uint32_t groupIndex);
void wgpuComputePipelineAddRef(WGPUComputePipeline pipeline);
void wgpuComputePipelineRelease(WGPUComputePipeline pipeline);
void wgpuBindGroupLayoutAddRef(WGPUBindGroupLayout layout);
void wgpuBindGroupLayoutRelease(WGPUBindGroupLayout layout);
void wgpuBindGroupAddRef(WGPUBindGroup group);
void wgpuBindGroupRelease(WGPUBindGroup group);

/* Command encoding */
WGPUComputePassEncoder wgpuCommandEncoderBeginComputePass(WGPUCommandEncoder encoder,
                                                          WGPUComputePassDescriptor const* descriptor);
/* Standard WebGPU requires both offsets and the size to be multiples of 4. */
void wgpuCommandEncoderCopyBufferToBuffer(WGPUCommandEncoder encoder, WGPUBuffer source,
                                          uint64_t sourceOffset, WGPUBuffer destination,
                                          uint64_t destinationOffset, uint64_t size);
/* The encoder can no longer be used after Finish. Any pass begun on it must already be ended. */
WGPUCommandBuffer wgpuCommandEncoderFinish(WGPUCommandEncoder encoder,
                                           WGPUCommandBufferDescriptor const* descriptor);
void wgpuCommandEncoderAddRef(WGPUCommandEncoder encoder);
void wgpuCommandEncoderRelease(WGPUCommandEncoder encoder);
void wgpuComputePassEncoderSetPipeline(WGPUComputePassEncoder pass, WGPUComputePipeline pipeline);
/* The dynamic offsets apply in order to the layout's entries that have dynamic offsets. */
void wgpuComputePassEncoderSetBindGroup(WGPUComputePassEncoder pass, uint32_t groupIndex,
                                        WGPUBindGroup group, size_t dynamicOffsetCount,
                                        uint32_t const* dynamicOffsets);
/* Counts workgroups, not invocations; for example, 65536 elements with a workgroup size of 64 need
   x = 1024. */
void wgpuComputePassEncoderDispatchWorkgroups(WGPUComputePassEncoder pass, uint32_t x, uint32_t y,
                                              uint32_t z);
void wgpuComputePassEncoderEnd(WGPUComputePassEncoder pass);
void wgpuComputePassEncoderAddRef(WGPUComputePassEncoder pass);
void wgpuComputePassEncoderRelease(WGPUComputePassEncoder pass);
void wgpuCommandBufferAddRef(WGPUCommandBuffer commandBuffer);
void wgpuCommandBufferRelease(WGPUCommandBuffer commandBuffer);

#ifdef __cplusplus
}  /* extern "C" */
#endif

/* ---- ABI pins (x86-64) --------------------------------------------------- */
#ifdef __cplusplus
#define RARUDEVO_WGPU_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), #type " ABI size")
#else
/* C uses _Static_assert where C++ uses static_assert, so the same pins hold in both languages. */
#define RARUDEVO_WGPU_SIZE(type, bytes) _Static_assert(sizeof(type) == (bytes), #type " ABI size")
#endif
/* A mismatch in any size below stops compilation and names the struct that differs. */
RARUDEVO_WGPU_SIZE(WGPUStringView, 16);
RARUDEVO_WGPU_SIZE(WGPUChainedStruct, 16);
RARUDEVO_WGPU_SIZE(WGPUFuture, 8);
RARUDEVO_WGPU_SIZE(WGPUFutureWaitInfo, 16);
RARUDEVO_WGPU_SIZE(WGPUInstanceCapabilities, 24);
RARUDEVO_WGPU_SIZE(WGPUInstanceDescriptor, 32);
RARUDEVO_WGPU_SIZE(WGPURequestAdapterOptions, 32);
RARUDEVO_WGPU_SIZE(WGPUAdapterInfo, 96);
/* The 152 bytes include the padding before each uint64 field. */
RARUDEVO_WGPU_SIZE(WGPULimits, 152);
RARUDEVO_WGPU_SIZE(WGPUSupportedFeatures, 16);
RARUDEVO_WGPU_SIZE(WGPURequestAdapterCallbackInfo, 40);
RARUDEVO_WGPU_SIZE(WGPURequestDeviceCallbackInfo, 40);
RARUDEVO_WGPU_SIZE(WGPUBufferMapCallbackInfo, 40);
RARUDEVO_WGPU_SIZE(WGPUPopErrorScopeCallbackInfo, 40);
RARUDEVO_WGPU_SIZE(WGPUDeviceLostCallbackInfo, 40);
RARUDEVO_WGPU_SIZE(WGPUQueueWorkDoneCallbackInfo, 40);
RARUDEVO_WGPU_SIZE(WGPUUncapturedErrorCallbackInfo, 32);
RARUDEVO_WGPU_SIZE(WGPUQueueDescriptor, 24);
/* Also covers the two callback infos and the queue descriptor nested inside it. */
RARUDEVO_WGPU_SIZE(WGPUDeviceDescriptor, 144);
RARUDEVO_WGPU_SIZE(WGPUBufferDescriptor, 48);
RARUDEVO_WGPU_SIZE(WGPUShaderModuleDescriptor, 24);
RARUDEVO_WGPU_SIZE(WGPUShaderSourceWGSL, 32);
RARUDEVO_WGPU_SIZE(WGPUConstantEntry, 32);
RARUDEVO_WGPU_SIZE(WGPUComputeState, 48);
RARUDEVO_WGPU_SIZE(WGPUComputePipelineDescriptor, 80);
/* The 4 bytes of padding after binding are part of the 56. */
RARUDEVO_WGPU_SIZE(WGPUBindGroupEntry, 56);
RARUDEVO_WGPU_SIZE(WGPUBindGroupDescriptor, 48);
RARUDEVO_WGPU_SIZE(WGPUCommandEncoderDescriptor, 24);
RARUDEVO_WGPU_SIZE(WGPUPassTimestampWrites, 24);
RARUDEVO_WGPU_SIZE(WGPUComputePassDescriptor, 32);
RARUDEVO_WGPU_SIZE(WGPUCommandBufferDescriptor, 24);
#undef RARUDEVO_WGPU_SIZE

#endif /* RARUDEVO_WEBGPU_API_H */
