<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>QuillanePCClass</name>
    <message>
        <source>QuillanePC 全景漫游编辑器</source>
        <translation>QuillanePC Tour Editor</translation>
    </message>
    <message>
        <source>新建</source>
        <translation>New</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>另存为</source>
        <translation>Save As</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>预览</source>
        <translation>Preview</translation>
    </message>
    <message>
        <source>上传</source>
        <translation>Upload</translation>
    </message>
    <message>
        <source>文件</source>
        <translation>File</translation>
    </message>
    <message>
        <source>添加全景点</source>
        <translation>Add Panorama</translation>
    </message>
    <message>
        <source>删除全景点</source>
        <translation>Delete Panorama</translation>
    </message>
    <message>
        <source>设置起始全景点</source>
        <translation>Set Starting Panorama</translation>
    </message>
    <message>
        <source>选择起始全景点</source>
        <translation>Starting panorama</translation>
    </message>
    <message>
        <source>删除全景链接</source>
        <translation>Delete Link</translation>
    </message>
    <message>
        <source>自动生成全景链接</source>
        <translation>Generate Links Automatically</translation>
    </message>
    <message>
        <source>手动添加全景链接</source>
        <translation>Add Link by Hand</translation>
    </message>
    <message>
        <source>选择一个全景点</source>
        <translation>One panorama</translation>
    </message>
    <message>
        <source>选择另一个全景点</source>
        <translation>Other panorama</translation>
    </message>
    <message>
        <source>自动完善全景链接并生成导航图</source>
        <translation>Complete Links and Build Navigation Map</translation>
    </message>
    <message>
        <source>导航图输出设置</source>
        <translation>Navigation Map Output</translation>
    </message>
    <message>
        <source>拍摄场景</source>
        <translation>Scene</translation>
    </message>
    <message>
        <source>室内</source>
        <translation>Indoor</translation>
    </message>
    <message>
        <source>自动去除天花板且进行点云插值</source>
        <translation>Removes the ceiling and interpolates the point cloud</translation>
    </message>
    <message>
        <source>室外</source>
        <translation>Outdoor</translation>
    </message>
    <message>
        <source>不去除天花板且不进行点云插值</source>
        <translation>Keeps the ceiling, no interpolation</translation>
    </message>
    <message>
        <source>点云密度</source>
        <translation>Point density</translation>
    </message>
    <message>
        <source>低</source>
        <translation>Low</translation>
    </message>
    <message>
        <source>适合1万平方米以上的场景</source>
        <translation>For scenes above 10,000 m²</translation>
    </message>
    <message>
        <source>中</source>
        <translation>Medium</translation>
    </message>
    <message>
        <source>适合1千到1万平方米的场景</source>
        <translation>For scenes of 1,000 to 10,000 m²</translation>
    </message>
    <message>
        <source>高</source>
        <translation>High</translation>
    </message>
    <message>
        <source>适合1千平方米以下的场景</source>
        <translation>For scenes below 1,000 m²</translation>
    </message>
    <message>
        <source>导航图模式</source>
        <translation>Map mode</translation>
    </message>
    <message>
        <source>2D平面图</source>
        <translation>2D plan</translation>
    </message>
    <message>
        <source>使用黑白2D平面图作为导航图</source>
        <translation>Black-and-white 2D plan as navigation map</translation>
    </message>
    <message>
        <source>3D点云</source>
        <translation>3D point cloud</translation>
    </message>
    <message>
        <source>使用彩色3D点云作为导航图</source>
        <translation>Coloured 3D point cloud as navigation map</translation>
    </message>
    <message>
        <source>输出拼合后的PTS点云</source>
        <translation>Write the merged PTS point cloud</translation>
    </message>
    <message>
        <source>原始点云可能占用1GB以上存储空间且需要更长时间</source>
        <translation>The raw point cloud may take over 1 GB and takes longer</translation>
    </message>
    <message>
        <source>输出拼合后的二进制点云</source>
        <translation>Write the merged binary point cloud</translation>
    </message>
    <message>
        <source>设置全景链接</source>
        <translation>Panorama Links</translation>
    </message>
    <message>
        <source>设置热点</source>
        <translation>Hot Spots</translation>
    </message>
    <message>
        <source>图片</source>
        <translation>Picture</translation>
    </message>
    <message>
        <source>设置图片热点</source>
        <translation>Photo Hot Spots</translation>
    </message>
    <message>
        <source>添加图片热点</source>
        <translation>Add Photo Hot Spot</translation>
    </message>
    <message>
        <source>删除图片热点</source>
        <translation>Delete Photo Hot Spot</translation>
    </message>
    <message>
        <source>标题</source>
        <translation>Title</translation>
    </message>
    <message>
        <source>选择图片</source>
        <translation>Choose Picture</translation>
    </message>
    <message>
        <source>文字</source>
        <translation>Text</translation>
    </message>
    <message>
        <source>设置文字热点</source>
        <translation>Text Hot Spots</translation>
    </message>
    <message>
        <source>添加文字热点</source>
        <translation>Add Text Hot Spot</translation>
    </message>
    <message>
        <source>删除文字热点</source>
        <translation>Delete Text Hot Spot</translation>
    </message>
    <message>
        <source>内容</source>
        <translation>Content</translation>
    </message>
</context>
<context>
    <name>QuillanePC</name>
    <message>
        <source>Auto</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Panorama 1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Panorama 2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Image Size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Hotspot Title</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Content Length</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open File</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save File</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Whether to save the current roaming file?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Create Panorama Roaming</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open Panorama Roaming</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Exit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save As</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file already exists. Is it overwritten?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Preview Panorama Roaming</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> is empty!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>roa File(*.roa)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> open failed!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> save failed!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>QuillanePC</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The tour editor is already running.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> Cannot read </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select the pno file (multiple selection is supported)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>pno File(*.pno)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Add Panorama File</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>All panoramas must either all contain radar data or none of them. Panoramas without radar data are automatically deleted!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>All panoramas must either all contain radar data or none of them. Panoramas with radar data are automatically deleted!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The tour already holds a panorama file named %1: the panoramas of a tour need different file names. The file was not added.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select jpg File</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>jpg File(*.jpg)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Upload Panorama Roaming</source>
        <translation>Upload Panorama Roaming</translation>
    </message>
    <message>
        <source>Please add panoramas first!</source>
        <translation>Please add panoramas first!</translation>
    </message>
    <message>
        <source>Upload File</source>
        <translation>Upload File</translation>
    </message>
    <message>
        <source>Invalid Email!</source>
        <translation>Invalid Email!</translation>
    </message>
    <message>
        <source>Invalid Password!</source>
        <translation>Invalid Password!</translation>
    </message>
    <message>
        <source>Invalid Album Name!</source>
        <translation>Invalid Album Name!</translation>
    </message>
    <message>
        <source>No upload service address is set</source>
        <translation>No upload service address is set</translation>
    </message>
    <message>
        <source>The upload service address must use HTTPS</source>
        <translation>The upload service address must use HTTPS</translation>
    </message>
    <message>
        <source>Error accessing </source>
        <translation>Error accessing </translation>
    </message>
    <message>
        <source>Incorrect email</source>
        <translation>Incorrect email</translation>
    </message>
    <message>
        <source>Incorrect password! You can retry </source>
        <translation>Incorrect password! You can retry </translation>
    </message>
    <message>
        <source> times today</source>
        <translation> times today</translation>
    </message>
    <message>
        <source>Insufficient cloud storage</source>
        <translation>Insufficient cloud storage</translation>
    </message>
    <message>
        <source>The service refused the panorama</source>
        <translation>The service refused the panorama</translation>
    </message>
    <message>
        <source>The service does not list the uploaded panorama</source>
        <translation>The service does not list the uploaded panorama</translation>
    </message>
    <message>
        <source>Error when create album</source>
        <translation>Error when create album</translation>
    </message>
    <message>
        <source>Error model file name: </source>
        <translation>Error model file name: </translation>
    </message>
    <message>
        <source>Error photo file name: </source>
        <translation>Error photo file name: </translation>
    </message>
    <message>
        <source>Uploading completed!</source>
        <translation>Uploading completed!</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>Add Panorama Link</source>
        <translation>Add Panorama Link</translation>
    </message>
    <message>
        <source>The selected panoramas cannot be the same!</source>
        <translation>The selected panoramas cannot be the same!</translation>
    </message>
    <message>
        <source>Have a panoramic link with the same name!</source>
        <translation>Have a panoramic link with the same name!</translation>
    </message>
    <message>
        <source>Create Map</source>
        <translation>Create Map</translation>
    </message>
    <message>
        <source>Some panoramas are not connected, do you want to continue anyway?</source>
        <translation>Some panoramas are not connected, do you want to continue anyway?</translation>
    </message>
</context>
<context>
    <name>UploadManager</name>
    <message>
        <source>云空间账号(Email):</source>
        <translation>Cloud account (Email):</translation>
    </message>
    <message>
        <source>密码:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>相册名:</source>
        <translation>Album name:</translation>
    </message>
    <message>
        <source>上传</source>
        <translation>Upload</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>PanoMatchEditor</name>
    <message>
        <source>QuillanePC 手动添加全景链接</source>
        <translation>QuillanePC - Manual Panorama Link</translation>
    </message>
    <message>
        <source>添加一对特征点</source>
        <translation>Add a Pair of Feature Points</translation>
    </message>
    <message>
        <source>删除选中特征点</source>
        <translation>Delete the Selected Pair</translation>
    </message>
    <message>
        <source>添加全景链接</source>
        <translation>Add Panorama Link</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Add Panorama Link</source>
        <translation>Add Panorama Link</translation>
    </message>
    <message>
        <source>The number of feature points cannot be less than 3!</source>
        <translation>The number of feature points cannot be less than 3!</translation>
    </message>
</context>
</TS>
